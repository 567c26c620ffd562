// Fields of the on-disk records the tool reads itself (partition tables,
// file systems' superblocks, a zip's end and central directory, a 7z's
// signature header), in the byte order each format gives them.
#ifndef IMGSPILL_BYTE_ORDER_H
#define IMGSPILL_BYTE_ORDER_H

#include <cstdint>

inline uint32_t le16(const unsigned char *p)
{
	return uint32_t{p[0]} | uint32_t{p[1]} << 8;
}

inline uint32_t be16(const unsigned char *p)
{
	return uint32_t{p[0]} << 8 | uint32_t{p[1]};
}

inline uint32_t le32(const unsigned char *p)
{
	return le16(p) | le16(p + 2) << 16;
}

inline uint32_t be32(const unsigned char *p)
{
	return be16(p) << 16 | be16(p + 2);
}

inline uint64_t le64(const unsigned char *p)
{
	return uint64_t{le32(p)} | uint64_t{le32(p + 4)} << 32;
}

#endif
