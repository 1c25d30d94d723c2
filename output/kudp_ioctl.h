// Control requests of the kernel UDP streaming driver "/dev/kudp".
//
// Requests of type 'K' without direction or size bits (0x4B00 + n). A value
// that is set goes by value as the third ioctl argument; a value that is read
// is the ioctl's return value. No request passes a pointer.
#pragma once

constexpr unsigned long KUDP_IOCT_SET_TS_BIT_RATE = 0x4B0D;
constexpr unsigned long KUDP_IOCT_GET_TS_BIT_RATE = 0x4B0E;
constexpr unsigned long KUDP_IOCT_SET_PCR_HIGH = 0x4B13;
constexpr unsigned long KUDP_IOCT_GET_PCR_HIGH = 0x4B14;
constexpr unsigned long KUDP_IOCT_SET_PCR_LOW = 0x4B15;
constexpr unsigned long KUDP_IOCT_GET_PCR_LOW = 0x4B16;
constexpr unsigned long KUDP_IOCT_SET_SRC_IP = 0x4B17;
constexpr unsigned long KUDP_IOCT_GET_SRC_IP = 0x4B18;
constexpr unsigned long KUDP_IOCT_SET_DST_IP = 0x4B19;
constexpr unsigned long KUDP_IOCT_GET_DST_IP = 0x4B1A;
constexpr unsigned long KUDP_IOCT_SET_TTL = 0x4B1B;
constexpr unsigned long KUDP_IOCT_GET_TTL = 0x4B1C;
constexpr unsigned long KUDP_IOCT_SET_SRC_PORT = 0x4B1D;
constexpr unsigned long KUDP_IOCT_GET_SRC_PORT = 0x4B1E;
constexpr unsigned long KUDP_IOCT_SET_DST_PORT = 0x4B1F;
constexpr unsigned long KUDP_IOCT_GET_DST_PORT = 0x4B20;
constexpr unsigned long KUDP_IOCT_GET_MBP = 0x4B23;
constexpr unsigned long KUDP_IOCT_GET_PCR_INTERVAL = 0x4B27;
