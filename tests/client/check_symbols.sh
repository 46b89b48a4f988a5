#!/bin/sh
# The dynamic symbols a library defines must be exactly its C interface.
set -eu
library="$1"
expected="Close
GetVersion
Ioctl
Lock
Open
RegisterCallback
SendReceive
UnRegisterCallback
Unlock"
actual=$(nm -D --defined-only "$library" | awk '{print $3}' | sort)
if [ "$actual" != "$expected" ]; then
    echo "exported symbols differ from the C interface:"
    echo "$actual"
    exit 1
fi
echo "exports: $(echo "$actual" | tr '\n' ' ')"
