#!/usr/bin/env bash
# Stands in for ssh: records the host, port and known-hosts file it was given (the file
# without its directory), then joins its standard input and output to the test server.
printf '%s|%s|%s\n' "$1" "$2" "${3##*/}" >> argv.txt
exec 3<> "/dev/tcp/127.0.0.1/$KVDASRV_PORT" || exit 1
cat <&3 &
cat >&3
kill $! 2> /dev/null
exit 0
