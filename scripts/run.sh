#!/usr/bin/env bash
# Runs the encoder on the simulated board (installs what is missing and builds first).
#
# The board folder is board/ in the build directory unless SIMBOARD names another.
# The first run lays it out so that the stream goes to udp://127.0.0.1:5004:
#   qel/vid_enc_cfg_720x480.txt  destination 127.0.0.1, port 5004
#   interfaces                   the encoder's own (loopback) address
#   tmp/ndctrl_console           the console pipe (the encoder does not create it)
# Files already there are kept, so edits to them stay. Extra arguments go to encode
# (for example -r __PAL__).
#
# Watch:  ffplay -max_probe_packets 1 udp://127.0.0.1:5004
# Stop:   echo "encoder quit" > "$SIMBOARD/tmp/ndctrl_console"
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
root="$PWD"
export SIMBOARD="${SIMBOARD:-$root/build/board}"
mkdir -p "$SIMBOARD/qel" "$SIMBOARD/etc/network" "$SIMBOARD/tmp"

cfg="$SIMBOARD/qel/vid_enc_cfg_720x480.txt"
if [ ! -e "$cfg" ]; then
    cat > "$cfg" <<'EOF'
# Output settings of the encoder (key value, one a line).
multicast_address 127.0.0.1
multicast_port 5004
multicast_ttl 1
i4_bit_rate 5000000
u4_intra_prd 30
bob_alg_en 0
EOF
fi
if [ ! -e "$SIMBOARD/interfaces" ]; then
    printf 'iface lo inet static\n    address 127.0.0.1\n' > "$SIMBOARD/interfaces"
fi
if [ ! -p "$SIMBOARD/tmp/ndctrl_console" ]; then
    rm -f "$SIMBOARD/tmp/ndctrl_console"
    mkfifo "$SIMBOARD/tmp/ndctrl_console"
fi

echo "encode: streaming to udp://127.0.0.1:5004 (watch: ffplay -max_probe_packets 1 udp://127.0.0.1:5004)" >&2
echo "encode: stop with: echo \"encoder quit\" > $SIMBOARD/tmp/ndctrl_console" >&2
# "./interfaces" is read from the working directory: run in the board folder.
cd "$SIMBOARD"
exec "$root/build/encode" -v demo.264 -a demo.aac "$@"
