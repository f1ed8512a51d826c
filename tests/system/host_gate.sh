#!/bin/sh
# host_gate.sh TYXEMU [COMMAND [ARG...]]: whether this host lets tyxemu run
# a machine at all (tyxemu --check), then COMMAND. Where the host forbids
# machines (no ptrace, no namespaces, no pseudo-terminals) it prints
# tyxemu's one line and ends with SKIPPED, the status on which ctest counts
# a test that needs a machine as skipped, not failed.
NO_PTRACE=3
NO_NAMESPACES=5
NO_PTY=6
SKIPPED=77
tyxemu=$1
shift
why=$("$tyxemu" --check 2>&1)
status=$?
case $status in
    0) ;;
    $NO_PTRACE | $NO_NAMESPACES | $NO_PTY)
        echo "this host cannot run a machine: $why"
        exit $SKIPPED ;;
    *)
        echo "$why"
        exit $status ;;
esac
if [ $# -eq 0 ]; then
    echo "$why"
    exit 0
fi
exec "$@"
