#!/usr/bin/env bash
# Runs a Windows program under Wine for ctest. The Wine server and the prefix
# (WINEPREFIX) are started beforehand by the caller, outside ctest's pipes.
# Without the crash debugger a crashing program ends with a failure status
# instead of a debugger session that may exit 0.
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="winedbg.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
exec wine "$@"
