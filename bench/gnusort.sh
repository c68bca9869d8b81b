#!/bin/sh
# GNU sort doing bksort's job on the address books in the current directory: each file moved
# to its backup name and sorted from there, ADDR.DB by its alias field (the second), BOOKS.DB
# by its first, letters a to z folded to upper case, bytes compared as unsigned values.
# The separator byte 0xDE is made here, so that no command line of the benchmark carries a byte
# that is not UTF-8.
set -e
sep=$(printf '\336')
mv ADDR.DB ADDR.BAK && LC_ALL=C sort -f -t "$sep" -k2,2 -o ADDR.DB ADDR.BAK
mv BOOKS.DB BOOKS.BAK && LC_ALL=C sort -f -t "$sep" -k1,1 -o BOOKS.DB BOOKS.BAK
