// Which entry of an archive is the image, and the refusals that name the
// entries (archive.cpp reads them through libarchive).
#ifndef IMGSPILL_IMAGE_ENTRIES_H
#define IMGSPILL_IMAGE_ENTRIES_H

#include <cstddef>

struct archive_entry;

struct Form;

// Sets what the messages name: the archive's form (zip, 7z or tar), the
// input's path and the target's.
void entries_start(const Form *archive, const char *path, const char *target);

// The entry's name, as the archive gives it.
const char *entry_name(struct archive_entry *entry);
// Whether the entry is an image (or one of several): a regular file that
// is no companion (macOS metadata, checksums, signatures, notes). The
// companions are noted for the messages, and the macOS metadata counted.
bool entry_is_image(struct archive_entry *entry);
// Notes an image found (for the messages too), and how many have been.
void note_image(const char *name);
size_t images_found();
// Forgets what a listing found, where the reading from the start will say
// what is wrong.
void entries_forget();
// Whether the input is named as the first part of a split archive (.001).
bool names_a_first_part();
// Refuses, by its name alone, an input that is named as a part of a split
// archive or image: ".7z.NNN", ".zip.NNN", zip's ".zNN", and ".NNN" after
// ".tar", ".img", ".iso" or a compressed form's suffix. A regular file
// named as a 7z's first part that begins with a 7z's signature is left to
// its index (a whole 7z, a first part, or a cut: archive.cpp).
void refuse_split_name(const char *path);

// The second line of a refusal: how the entry name is written through a
// pipe; none where the name is not whole (cut to fit a buffer).
void say_pipe(const char *name, bool whole);

// The room of an entry's name kept whole: a zip's takes 65535 bytes at
// most. A command names it only where it is shorter than PATH_MAX.
constexpr size_t entry_name_room = 65535 + 1;

// The refusals, each with its message and status 251.
[[noreturn]] void refuse_images();  // none, or more than one
[[noreturn]] void refuse_encrypted(const char *name);
[[noreturn]] void refuse_encrypted_archive();  // its names too
[[noreturn]] void refuse_split();  // told by its first bytes
[[noreturn]] void refuse_unseekable();  // a 7z from a pipe
[[noreturn]] void refuse_second_image();  // met after the first was written
// The first image in a method or behind a filter that libarchive cannot
// decode, why being libarchive's text.
[[noreturn]] void refuse_undecodable(const char *why);
// Once the image is on the target, read from a pipe: the zip's central
// directory lists it as a symbolic link, or does not list it.
[[noreturn]] void refuse_link();
[[noreturn]] void refuse_unlisted();
// Refuses the first image where its first bytes begin a form of their own
// (a compressed image, an archive) or a web page; returns otherwise.
void refuse_inside(const unsigned char *bytes, size_t length);

#endif
