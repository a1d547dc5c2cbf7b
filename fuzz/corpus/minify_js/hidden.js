x = a / `b
   c`;
  e   f
`${a / b}  c`
