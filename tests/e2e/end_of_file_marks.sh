#!/usr/bin/env bash
# A ledger and a news file that a DOS editor or tool left with its
# end-of-file mark followed by CR LF, with the built door: the caller's
# name goes where the ledger's reader stops, so a second visit of the same
# caller on the same day is turned away; the confession goes there in the
# news too. What followed the mark stays after the new lines.
# timeout: 60
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
source "$here/faults.bash"

stamp=$(today_stamp)
d=$work/marks
remote_demo "$d" 1 INTERNAL
printf '%s\r\nWren\r\n\x1a\r\n' "$stamp" >"$d/MCHURCH.DAT"
printf '500\r\n' >"$d/MRKPOOR.POT"
news_text=$(cat "$d/LOGNOW.TXT"; printf x)
news_text=${news_text%x}
printf '\x1a\r\n' >>"$d/LOGNOW.TXT"

# The first visit: in, a confession, out to town.
printf '%s\n' "wait What will it be" "send E" "wait What will it be" "send C" \
  "wait Please, Tell me your sins." 'send I ate the last bread\r' "wait Go in peace" "send x" \
  "wait What else do you wish to do?" "send T" "wait Back to town you go!!" "send x" drain \
  >"$d/first"
visit "$d" "$d/first"
expect_eq "first visit: exit code" 0 "$door_code"
grep -qaF "You step inside the church" "$d/caller.rec" || fail "first visit: not let in"
printf '%s\r\nWren\r\nSir Galen\r\n\x1a\r\n' "$stamp" >"$d/ledger.expected"
cmp -s "$d/ledger.expected" "$d/MCHURCH.DAT" ||
  fail "first visit: ledger: $(od -c "$d/MCHURCH.DAT" | head -n4)"
news=$(cat "$d/LOGNOW.TXT"; printf x)
news=${news%x}
case $news in
  "$news_text"*"I ate the last bread"*$'\r\n\x1a\r\n') ;;
  *) fail "first visit: the confession is not before the mark: $(od -c "$d/LOGNOW.TXT" | tail -n4)" ;;
esac
[ "$(grep -c $'\x1a' "$d/LOGNOW.TXT")" = 1 ] || fail "first visit: the news has not exactly one mark"

# The same caller again the same day: turned away, the ledger as it was.
cp "$d/MCHURCH.DAT" "$d/ledger.after-first"
printf '%s\n' "wait What will it be" "send E" "wait Come back tomorrow!" "send x" drain >"$d/second"
visit "$d" "$d/second"
expect_eq "second visit: exit code" 0 "$door_code"
grep -qaF "You are much too evil to enter the Church more then once" "$d/caller.rec" ||
  fail "second visit: not turned away"
grep -qaF "You step inside the church" "$d/caller.rec" && fail "second visit: let in again"
cmp -s "$d/ledger.after-first" "$d/MCHURCH.DAT" || fail "second visit: the ledger changed"

finish
