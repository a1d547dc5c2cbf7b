var  a =	1;   
  b();
x = a / b;   // c   
t = `a  ${ f(`b  ${c}  d`) }  e`;
r = /["']  +/g;
/* c   */ s = 'a  \' b';
