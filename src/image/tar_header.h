// A tar header's first bytes, where no magic tells them.
#ifndef IMGSPILL_IMAGE_TAR_HEADER_H
#define IMGSPILL_IMAGE_TAR_HEADER_H

#include <cstddef>
#include <string_view>

// The magic of a ustar header, at offset 257.
constexpr std::string_view ustar = "ustar";

// Whether the first 512 bytes are a v7 header: its checksum holds.
bool is_v7_tar(const unsigned char *head, size_t length);

// Whether the first bytes, fewer than a header's 512, are a tar header cut
// short.
bool tar_header_cut(const unsigned char *head, size_t length);

#endif
