# The help of the tool and of every subcommand.
run varnel-tool --help
run varnel-tool control --help
run varnel-tool control show --help
run varnel-tool control set --help
run varnel-tool lines --help
run varnel-tool lines show --help
run varnel-tool lines check --help
run varnel-tool lines trim --help
run varnel-tool source --help
run varnel-tool source info --help
run varnel-tool source check --help
run varnel-tool source generate --help
