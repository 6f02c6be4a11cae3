#!/bin/sh
# Plays the browser through the test provider's own login and consent pages with curl and a
# cookie jar: follows each redirect inside the provider, posts each page's form with its hidden
# fields (and the login name and a password on the login page), and prints the address of the
# final redirect to the program's scheme.
#
#   drive_login.sh <authorisation address> <login name>
set -eu
jar=$(mktemp)
page=$(mktemp)
trap 'rm -f "$jar" "$page"' EXIT
url=$1
data=
for _ in 1 2 3 4 5 6 7 8 9 10 11 12; do
  if [ -n "$data" ]; then
    out=$(curl --noproxy '*' -sS -b "$jar" -c "$jar" -o "$page" -w '%{http_code} %{redirect_url}' --data "$data" "$url")
  else
    out=$(curl --noproxy '*' -sS -b "$jar" -c "$jar" -o "$page" -w '%{http_code} %{redirect_url}' "$url")
  fi
  data=
  next=${out#* }
  case "$next" in
    kovrin:*) printf '%s\n' "$next"; exit 0 ;;
    ?*) url=$next; continue ;;
  esac
  action=$(grep -o '<form[^>]*action="[^"]*"' "$page" | head -n 1 | sed 's/.*action="//; s/"$//')
  if [ -z "$action" ]; then
    echo "drive_login: no redirect and no form ($out)" >&2
    cat "$page" >&2
    exit 1
  fi
  data=$(grep -o '<input type="hidden" name="[^"]*" value="[^"]*"' "$page" |
         sed 's/.*name="\([^"]*\)" value="\([^"]*\)"/\1=\2/' | paste -sd '&' -)
  if grep -q 'name="login"' "$page"; then data="$data&login=$2&password=x"; fi
  url=$action
done
echo "drive_login: too many steps" >&2
exit 1
