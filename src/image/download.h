// What a failed download looks like where an image should be.
#ifndef IMGSPILL_IMAGE_DOWNLOAD_H
#define IMGSPILL_IMAGE_DOWNLOAD_H

#include <cstddef>

// A form that an image's name promises by its suffix.
struct Promise {
	const char *suffix;  // ".xz", compared in any case
	const char *what;  // as named in messages: "an xz image"
	// Whether the first bytes, length of them, are a strict beginning of
	// the form's magic: a download cut before its magic was whole.
	bool (*cut)(const unsigned char *head, size_t length);
	// Whether the name promises a tar archive, bare or inside the form
	// (".tar", ".tgz", ".tar.xz"): the bytes that a decoded form holds are
	// then a tar's.
	bool tar;
};

// The form that path's name promises, or nullptr.
const Promise *promised_form(const char *path);

// How a tar archive is named in messages.
extern const char tar_archive[];

// Whether the first bytes, fewer than a header's 512, are a tar header cut
// short (see download.cpp for what may stand in each of its fields).
bool tar_header_cut(const unsigned char *head, size_t length);

// Whether the bytes are all white space, after a UTF-8 byte-order mark: a
// web page's first tag may still follow.
bool only_white_space(const unsigned char *head, size_t length);

// Whether the first bytes are those of a web page (an error or login page
// saved under the image's name): "<!DOCTYPE html" or "<html" in any case,
// after a UTF-8 byte-order mark and white space. No disk image begins so.
bool is_web_page(const unsigned char *head, size_t length);

#endif
