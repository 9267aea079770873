#!/usr/bin/env bash
# Runs a Windows program under Wine for ctest. The Wine server and the prefix
# (WINEPREFIX) are started beforehand by the caller, outside ctest's pipes.
# Without the crash debugger a crashing program ends with a failure status
# instead of a debugger session that may exit 0.
export WINEDEBUG=${WINEDEBUG:--all}
# Unix arguments and file names are UTF-8 to Wine only in a UTF-8 locale;
# LC_ALL still chooses the ANSI code page where a test sets it.
export LANG=${LANG:-C.UTF-8}
export WINEDLLOVERRIDES="winedbg.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
exec wine "$@"
