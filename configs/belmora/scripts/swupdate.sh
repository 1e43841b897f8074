#!/bin/sh
set -e
tilo s stop || true
tilo s remove || true
cp ./tilo /usr/bin/tilo
chmod 755 /usr/bin/tilo
chown root:root /usr/bin/tilo
tilo s install
tilo s start
