#!/usr/bin/env bash
# The church played at the local keyboard in a real terminal (tmux), as a
# sysop would after scripts/play: a whole visit through every screen, and
# the files it leaves; the daily rule; the orc from the entrance; F10; a
# drop file with no time left.
# timeout: 40
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
need_tmux

demo() {  # demo DIR [make_demo options]
  local dir=$1
  shift
  "$build/make_demo" "$dir" "$@" >/dev/null
}

# --- a whole visit --------------------------------------------------------
d=$work/visit
demo "$d"
start_door "$d" MCHURCH_SEED=7
wait_for "What will it be Sir Galen ?" || fail "entrance not shown"
# The title in red (colour code 4), the version in light green (code 0).
title=$(pane_colours | head -n1)
case $title in
  $'\e[31m'*"  MurkVale Church"$'\e[92m  Ver1.0'*) ;;
  *) fail "entrance title colours: $(printf '%s' "$title" | cat -v)" ;;
esac
keys E
wait_for "You step inside the church and look around." || fail "hall not reached"
keys S
wait_for "e honest and tell him you are not poor." || fail "altar not reached"
keys B
wait_for "Thank you for being honest." || fail "honest answer not shown"
keys Space
wait_for "What else do you wish to do?" || fail "hall second form not shown"
keys C
wait_for "Please, Tell me your sins." || fail "confessional not reached"
type_text "I ate the last bread"
keys Enter
wait_for "Go in peace, you will feel much better now!" || fail "confession not answered"
keys Space
wait_for "What else do you wish to do?" || fail "hall after confession"
keys G
wait_for "I'll give..." || fail "giving screen"
type_text "100"
keys Enter
wait_for "The Poor Pot now has 10100 Gold Pieces, Thank you." || fail "gift not taken"
keys Space
wait_for "What else do you wish to do?" || fail "hall after giving"
keys L
wait_for "It cost 10,000 gold pieces to light a candle." || fail "candle screen"
keys L
wait_for "you like me to pray for?" || fail "prayer screen"
pane | grep -qF "The Poor Pot now has 20100 Gold pieces in it, Thank you." || fail "candle not paid"
type_text "1"
keys Enter
wait_for "Charm points." || fail "prayer for charm"
charm_gain=$(pane | sed -n 's/.*I will grant you \([0-9]*\) Charm points\..*/\1/p')
keys Space
wait_for "What else do you wish to do?" || fail "hall after the prayer"
keys L
wait_for "(V)isit bank" || fail "candle screen again"
keys V
wait_for "MurkVale's Bank" || fail "bank"
keys D
wait_for "And just how much do you want to deposit?" || fail "deposit question"
type_text "1"
keys Enter
wait_for "You have 0 on hand." || fail "deposit of everything"
keys A
wait_for "(N)evermind" || fail "back at the candles"
keys N
wait_for "What else do you wish to do?" || fail "hall after the bank"
keys T
wait_for "it was worth the try.  Back to town you go!!" || fail "leaving screen"
keys Space
code=$(wait_exit "$d") || fail "door did not end"
expect_eq "exit code" 0 "$code"

p=$d/PLAYER.DAT
expect_eq "gold" 0 "$(record_i32 "$p" 0 109)"
expect_eq "bank" $((40000 + 4900)) "$(record_i32 "$p" 0 113)"
expect_eq "hit points restored by the confession" 180 "$(record_i16 "$p" 0 72)"
expect_eq "defense after leaving" 220 "$(record_i16 "$p" 0 117)"
expect_eq "charm after the prayer" $((12 + ${charm_gain:-999})) "$(record_i16 "$p" 0 121)"
expect_eq "leave reset word cleared" 0 "$(record_i16 "$p" 0 125)"
expect_eq "leave reset flag kept" 1 "$(record_u8 "$p" 0 163)"
expect_eq "other records untouched" "$(demo "$work/fresh"; od -An -tx1 -j236 "$work/fresh/PLAYER.DAT")" \
  "$(od -An -tx1 -j236 "$p")"
expect_eq "pot" "$(printf '20100\r\n')" "$(cat "$d/MRKPOOR.POT")"
stamp=$(head -c 40 "$d/MCHURCH.DAT" | head -n1 | tr -d '\r')
expect_eq "ledger" "$(printf '%s\r\nSir Galen\r\n' "$stamp")" "$(cat "$d/MCHURCH.DAT")"
{
  cat "$work/fresh/LOGNOW.TXT"
  printf '%s\r\n' '  Sir Galen`2 confessed to the priest in MurkVale Church...`@' \
    '    I ate the last bread' '`.                                `2-`0=`2-`0=`2-`0=`2-'
} >"$work/news.expected"
cmp -s "$work/news.expected" "$d/LOGNOW.TXT" || fail "news entry: $(od -c "$d/LOGNOW.TXT" | tail -5)"
lines=$(grep -c $'\r$' "$d/INFO.1")
expect_eq "drop file lines" 14 "$lines"
minutes=$(sed -n 5p "$d/INFO.1" | tr -d '\r')
[ "$minutes" = 59 ] || [ "$minutes" = 60 ] || fail "minutes written back: $minutes"

# --- the same day again: turned away --------------------------------------
"$build/make_demo" "$d" --drop-only
start_door "$d" MCHURCH_SEED=7
wait_for "What will it be Sir Galen ?" || fail "entrance (second visit)"
keys E
wait_for "You are much too evil to enter the Church more then once" || fail "not turned away"
keys Space
code=$(wait_exit "$d") || fail "door did not end (second visit)"
expect_eq "exit code (second visit)" 0 "$code"
expect_eq "ledger unchanged" "$(printf '%s\r\nSir Galen\r\n' "$stamp")" "$(cat "$d/MCHURCH.DAT")"

# --- F at the entrance: the orc, with no ledger line -----------------------
d=$work/orc
demo "$d"
start_door "$d" MCHURCH_SEED=7
wait_for "What will it be Sir Galen ?" || fail "entrance (orc)"
keys F
wait_for "**** Ultra Event ****" || fail "no orc"
pane | grep -qF '"Ziver"' || fail "orc's name"
keys F10
code=$(wait_exit "$d") || fail "door did not end (F10)"
expect_eq "exit code after F10" 0 "$code"
expect_eq "no ledger line on the orc path" "" "$(cat "$d/MCHURCH.DAT")"
# F10 saves the record normally: offsets 155 and 170 keep their bytes.
expect_eq "offset 155 after F10" "$(od -An -tu1 -j155 -N1 "$work/fresh/PLAYER.DAT" | tr -d ' ')" \
  "$(record_u8 "$d/PLAYER.DAT" 0 155)"

# --- no minutes left: the time-limit message before the entrance -----------
d=$work/late
demo "$d" --minutes 0
start_door "$d"
code=$(wait_exit "$d" 15) || fail "door did not end (no time)"
expect_eq "exit code with no time" 0 "$code"
pane | grep -qF "What will it be" && fail "entrance shown with no time left"
expect_eq "record marked by the time-limit stop" 0 "$(record_u8 "$d/PLAYER.DAT" 0 170)"

finish
