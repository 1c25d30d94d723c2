#!/usr/bin/env bash
# Runs the encoder on the simulated board: installs what is missing, builds the
# encoder alone (quietly; its output is shown when the build fails), lays out the
# board folder and starts `encode -v demo.264 -a demo.aac` in it. Extra arguments
# go to encode (for example -r __PAL__ or -b 2500000). With a speech file among them
# (-s demo.g711) it starts `encode -v demo.264` and the arguments: encode takes no
# speech file beside -a.
#
# The board folder is board/ in the build directory (BUILD_DIR, default build)
# unless SIMBOARD names another. Missing files are laid out as on a normal board,
# so that the stream goes to udp://127.0.0.1:5004; files already there are kept:
#   board.conf                   settings of the simulated hardware
#   qel/vid_enc_def_cfg.txt      the firmware release name
#   etc/network/interfaces       the encoder's own address, netmask and gateway
#   qel/vid_enc_cfg_720x480.txt  destination 127.0.0.1, port 5004, bit rate, GOP, ...
#   interfaces                   read from the working directory: the stream's source address
#   tmp/ndctrl_console           the console pipe (the encoder does not create it)
# On every run the board's signal (`standard` in board.conf) is set to the standard
# that -r asks the encoder for, NTSC without -r; the other lines of board.conf stay.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="${BUILD_DIR:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

# ---- Build: the encoder target only, quiet unless it fails.
[ -x "$build/encode" ] || echo "run.sh: building encode into $build (a first build takes some 20 s on 8 cores, over a minute on 2)" >&2
if ! BUILD_DIR="$build" scripts/setup.sh --quiet encode; then
    echo "run.sh: the build failed" >&2
    exit 1
fi

# ---- The standard the encoder is asked for (the last -r) and whether a speech file
# is named, read as encode reads its command line (util-linux getopt uses
# getopt_long, as encode does).
std_text="__NTSC__"
speech=no
read_options() {
    local parsed
    parsed="$(getopt -q -o s:a:v:r:b:p:u:kt:loihz \
        -l speechfile:,audiofile:,videofile:,resolution:,videobitrate:,soundbitrate:,samplerate:,keyboard,time:,linein,osd,interface,Interlaced:,std480p60,help \
        -- "$@")" || return 0  # encode itself refuses this command line
    eval "set -- $parsed"
    while [ $# -gt 0 ]; do
        case "$1" in
        -r | --resolution) std_text="$2"; shift 2 ;;
        -s | --speechfile) speech=yes; shift 2 ;;
        -a | -v | -b | -p | -u | -t | --audiofile | --videofile | --videobitrate | \
        --soundbitrate | --samplerate | --time | --Interlaced) shift 2 ;;
        --) return 0 ;;
        *) shift ;;
        esac
    done
}
read_options "$@"
case "${std_text:0:32}" in  # encode keeps the first 32 characters; anything else is NTSC
__PAL__ | __576I__) standard=PAL ;;
__720P__) standard=720p ;;
__1080I__ | __1080P__) standard=1080 ;;
*) standard=NTSC ;;
esac

# ---- The board folder.
export SIMBOARD="${SIMBOARD:-$build/board}"
mkdir -p "$SIMBOARD/qel" "$SIMBOARD/etc/network" "$SIMBOARD/tmp"

conf="$SIMBOARD/board.conf"
if [ ! -e "$conf" ]; then
    printf '# Settings of the simulated board (see README.md). scripts/run.sh sets\n# `standard` on every run to the standard that -r asks the encoder for.\n' >"$conf"
fi
# The standard line is replaced (or added); every other line stays as it is.
awk -v line="standard = $standard" '
    /^[ \t]*standard[ \t]*=/ { if (!done) print line; done = 1; next }
    { print }
    END { if (!done) print line }' "$conf" >"$conf.new"
mv "$conf.new" "$conf"

if [ ! -e "$SIMBOARD/qel/vid_enc_def_cfg.txt" ]; then
    printf 'firmware_version = Rel_NONE-SD\n' >"$SIMBOARD/qel/vid_enc_def_cfg.txt"
fi
interfaces_text='auto lo
iface lo inet static
    address 127.0.0.1
    netmask 255.0.0.0
    gateway 127.0.0.1
'
[ -e "$SIMBOARD/etc/network/interfaces" ] || printf '%s' "$interfaces_text" >"$SIMBOARD/etc/network/interfaces"
[ -e "$SIMBOARD/interfaces" ] || printf '%s' "$interfaces_text" >"$SIMBOARD/interfaces"

cfg="$SIMBOARD/qel/vid_enc_cfg_720x480.txt"
if [ ! -e "$cfg" ]; then
    cat >"$cfg" <<'EOF'
# Output settings of the encoder (key value, one a line).
multicast_address 127.0.0.1
multicast_port 5004
multicast_ttl 1
i4_bit_rate 5000000
u4_intra_prd 30
bob_alg_en 0
EOF
fi
if [ ! -p "$SIMBOARD/tmp/ndctrl_console" ]; then
    rm -f "$SIMBOARD/tmp/ndctrl_console"
    mkfifo "$SIMBOARD/tmp/ndctrl_console"
fi

# ---- The destination and the GOP, read from the configuration file as the encoder
# reads it: the key is a line's first word and the value its next (words end at a
# blank, tab, '=' or CR; the value also at '#'); a later line wins; a missing key
# keeps the encoder's default. An integer is read as the encoder stores it: one
# sign, then digits in automatic base (0x hexadecimal, a leading 0 octal) up to
# the first other character; a magnitude beyond 32 bits saturates, a minus sign
# negates modulo 2^32, and the 32 bits are signed. A GOP outside 10 to 60 is 60.
read -r dest_address dest_port gop < <(awk '
    function cfg_int(text,    negative, base, m, i, d) {
        sub(/^[ \t\n\v\f\r]+/, "", text)
        negative = substr(text, 1, 1) == "-"
        if (negative || substr(text, 1, 1) == "+") text = substr(text, 2)
        base = 10
        if (text ~ /^0[xX][0-9a-fA-F]/) { base = 16; text = substr(text, 3) }
        else if (text ~ /^0/) base = 8
        m = 0
        for (i = 1; i <= length(text); i++) {
            d = index("0123456789abcdef", tolower(substr(text, i, 1))) - 1
            if (d < 0 || d >= base) break
            m = m * base + d
            if (m > 4294967295) { m = 4294967295; break }
        }
        if (negative && m > 0) m = 4294967296 - m
        return m >= 2147483648 ? m - 4294967296 : m
    }
    BEGIN { address = "239.255.42.44"; port = 1234; gop = 30 }
    {
        line = $0
        sub(/^[ \t=\r]+/, "", line)
        if (line == "" || substr(line, 1, 1) == "#") next
        match(line, /^[^ \t=\r]+/)
        key = substr(substr(line, 1, RLENGTH), 1, 40)
        rest = substr(line, RLENGTH + 1)
        sub(/^[ \t=\r#]+/, "", rest)
        if (rest == "") next
        match(rest, /^[^ \t=\r#]+/)
        value = substr(rest, 1, RLENGTH)
        if (key == "multicast_address") address = substr(value, 1, 20)
        if (key == "multicast_port") port = cfg_int(value)
        if (key == "u4_intra_prd") gop = cfg_int(value)
    }
    END { print address, port, (gop < 10 || gop > 60 ? 60 : gop) }' "$cfg")

url="udp://$dest_address:$dest_port"
echo "run.sh: board folder $SIMBOARD, signal $standard" >&2
echo "run.sh: streaming to $url (set in $cfg)" >&2
# The board's `network` setting, read as the board reads board.conf: '#' starts a
# comment, key and value are trimmed, a later line wins.
network="$(awk '
    BEGIN { network = "loopback" }
    {
        line = $0
        sub(/#.*/, "", line)
        eq = index(line, "=")
        if (eq == 0) next
        key = substr(line, 1, eq - 1)
        value = substr(line, eq + 1)
        gsub(/^[ \t\r]+|[ \t\r]+$/, "", key)
        gsub(/^[ \t\r]+|[ \t\r]+$/, "", value)
        if (key == "network") network = value
    }
    END { print network }' "$conf")"
case "$dest_address" in
127.*) ;;
*) [ "$network" = real ] ||
    echo "run.sh: the simulated board sends only to 127.0.0.0/8 (board.conf: network = $network): nothing arrives at $dest_address" >&2 ;;
esac
echo "run.sh: watch: ffplay -max_probe_packets 1 -analyzeduration 100000 $url" >&2
# The size comes with each IDR picture, GOP pictures apart. The probe reads GOP
# pictures of 40 ms (PAL's, the longest period the capture takes) and 0.3 s more,
# so that its look at the streams takes in an IDR picture wherever it starts:
# 1.5 s with a GOP of 30, 2.7 s with 60.
echo "run.sh: video size: ffprobe -hide_banner -max_probe_packets 1 -analyzeduration $((gop * 40000 + 300000)) $url 2>&1 | grep Video:" >&2
# A write into the pipe waits for a reader: timeout ends it when no encoder runs.
echo "run.sh: stop: Ctrl-C, or in another terminal: timeout 5 sh -c \"echo 'encoder quit' > $SIMBOARD/tmp/ndctrl_console\"" >&2
# "./interfaces" is read from the working directory: run in the board folder.
cd "$SIMBOARD"
if [ "$speech" = yes ]; then
    exec "$build/encode" -v demo.264 "$@"
fi
exec "$build/encode" -v demo.264 -a demo.aac "$@"
