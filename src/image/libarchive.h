// libarchive, loaded only where the input is an archive. A gzip, xz, zstd
// or bzip2 image never maps it, nor the libraries it brings (libxml2, ICU,
// nettle, acl, lz4), so such a run starts under a tight memory limit and
// keeps a small resident set. The static build links it.
#ifndef IMGSPILL_IMAGE_LIBARCHIVE_H
#define IMGSPILL_IMAGE_LIBARCHIVE_H

#ifdef IMGSPILL_ARCHIVE_LINKED
inline void archive_library_require(const char *, const char *) {}
#else
// Loads libarchive before its first call. Where it cannot be loaded, ends
// the process with status 251 and a message that names path, its form
// ("zip", "7z" or "tar") and the library's package.
void archive_library_require(const char *path, const char *form);
#endif

#endif
