"""The command line as a user meets it: exit statuses and the error report."""


def test_no_subcommand_is_an_error(run_cli):
    result = run_cli()
    assert result.returncode == 1
    assert result.stderr == "Error: a subcommand is required (or use --livelogs)\n"
