#!/bin/sh
set -e
Ostrel s stop || true
cp ./Ostrel /usr/bin/Ostrel
chmod 755 /usr/bin/Ostrel
chown root:root /usr/bin/Ostrel
Ostrel s install
Ostrel s start
