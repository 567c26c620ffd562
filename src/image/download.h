// What a failed download looks like where an image should be.
#ifndef IMGSPILL_IMAGE_DOWNLOAD_H
#define IMGSPILL_IMAGE_DOWNLOAD_H

#include <cstddef>

// Whether the bytes are all white space, after a UTF-8 byte-order mark: a
// web page's first tag may still follow.
bool only_white_space(const unsigned char *head, size_t length);

// Whether the first bytes are those of a web page (an error or login page
// saved under the image's name): "<!DOCTYPE html" or "<html" in any case,
// after a UTF-8 byte-order mark and white space. No disk image begins so.
bool is_web_page(const unsigned char *head, size_t length);

#endif
