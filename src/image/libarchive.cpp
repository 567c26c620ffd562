// libarchive through dlopen. archive.cpp calls libarchive's functions by
// their own names, as the static build links them; here each of those
// names is defined once, as a call through the pointer that dlsym gave.
// Defined after archive.h has declared them, they keep its signatures and
// its C linkage, so a call that is missing here fails the link rather than
// the run. The executable exports none of them (nothing linked at build
// time refers to them), so libarchive's own calls stay inside it.
#include "libarchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "status.h"

// The library's soname (libarchive.so.13) and its Debian package, as the
// build found them.
#ifndef IMGSPILL_ARCHIVE_SONAME
#error "IMGSPILL_ARCHIVE_SONAME names the shared libarchive to load"
#endif

// Packagers' tools read this note to learn of a library that is loaded
// at run time: an ELF note of type 0x407c0c0a, owner "FDO", whose
// description is a JSON array of the features that load libraries.
namespace {
constexpr char dlopen_json[] =
    "[{\"feature\":\"archive\",\"description\":\"zip, 7z and tar "
    "archives\",\"priority\":\"recommended\",\"soname\":["
    "\"" IMGSPILL_ARCHIVE_SONAME "\"]}]";
struct DlopenNote {
	uint32_t name_size = 4;
	uint32_t description_size = sizeof dlopen_json;
	uint32_t type = 0x407c0c0a;
	char name[4] = {'F', 'D', 'O', '\0'};
	char description[(sizeof dlopen_json + 3) / 4 * 4] = {};
};
constexpr DlopenNote make_note() noexcept
{
	DlopenNote note;
	for (size_t i = 0; i < sizeof dlopen_json; i++)
		note.description[i] = dlopen_json[i];
	return note;
}
}  // namespace
__attribute__((used, section(".note.dlopen"),
    aligned(4))) static constexpr DlopenNote dlopen_note = make_note();

// Every call archive.cpp makes, one pointer each.
#define ARCHIVE_CALLS(X)                                                       \
	X(archive_read_new)                                                    \
	X(archive_read_free)                                                   \
	X(archive_read_support_format_zip)                                     \
	X(archive_read_support_format_7zip)                                    \
	X(archive_read_support_format_tar)                                     \
	X(archive_read_support_filter_none)                                    \
	X(archive_read_set_read_callback)                                      \
	X(archive_read_set_seek_callback)                                      \
	X(archive_read_set_callback_data)                                      \
	X(archive_read_open1)                                                  \
	X(archive_read_next_header)                                            \
	X(archive_read_data_block)                                             \
	X(archive_read_has_encrypted_entries)                                  \
	X(archive_error_string)                                                \
	X(archive_entry_pathname)                                              \
	X(archive_entry_pathname_utf8)                                         \
	X(archive_entry_is_encrypted)                                          \
	X(archive_entry_hardlink)                                              \
	X(archive_entry_filetype)

#define POINTER(name) static decltype(&::name) name##_call;
ARCHIVE_CALLS(POINTER)
#undef POINTER

void archive_library_require(const char *path, const char *form)
{
	static bool loaded;
	if (loaded)
		return;
	// RTLD_NOW: a library without one of the calls fails here, before
	// anything is read, rather than at that call.
	void *library = dlopen(IMGSPILL_ARCHIVE_SONAME, RTLD_NOW | RTLD_LOCAL);
	bool found = library != nullptr;
#define LOOK_UP(name)                                                          \
	if (found) {                                                           \
		name##_call = reinterpret_cast<decltype(name##_call)>(         \
		    dlsym(library, #name));                                    \
		found = name##_call != nullptr;                                \
	}
	ARCHIVE_CALLS(LOOK_UP)
#undef LOOK_UP
	if (!found) {
		// dlerror names the file and why: missing, or a mapping
		// refused under a memory limit.
		const char *why = dlerror();
		fprintf(stderr,
		    "Error: \"%s\" is a %s archive, which is read through %s, "
		    "and that cannot be loaded: %s. It comes in the package "
		    "%s.\n",
		    path, form, IMGSPILL_ARCHIVE_SONAME,
		    why != nullptr ? why : "a call is missing from it",
		    IMGSPILL_ARCHIVE_PACKAGE);
		exit(status_not_an_image);
	}
	loaded = true;
}

// The calls themselves. archive.cpp makes none before
// archive_library_require has returned.
struct archive *archive_read_new()
{
	return archive_read_new_call();
}
int archive_read_free(struct archive *a)
{
	return archive_read_free_call(a);
}
int archive_read_support_format_zip(struct archive *a)
{
	return archive_read_support_format_zip_call(a);
}
int archive_read_support_format_7zip(struct archive *a)
{
	return archive_read_support_format_7zip_call(a);
}
int archive_read_support_format_tar(struct archive *a)
{
	return archive_read_support_format_tar_call(a);
}
int archive_read_support_filter_none(struct archive *a)
{
	return archive_read_support_filter_none_call(a);
}
int archive_read_set_read_callback(
    struct archive *a, archive_read_callback *callback)
{
	return archive_read_set_read_callback_call(a, callback);
}
int archive_read_set_seek_callback(
    struct archive *a, archive_seek_callback *callback)
{
	return archive_read_set_seek_callback_call(a, callback);
}
int archive_read_set_callback_data(struct archive *a, void *data)
{
	return archive_read_set_callback_data_call(a, data);
}
int archive_read_open1(struct archive *a)
{
	return archive_read_open1_call(a);
}
int archive_read_next_header(struct archive *a, struct archive_entry **entry)
{
	return archive_read_next_header_call(a, entry);
}
int archive_read_data_block(
    struct archive *a, const void **buff, size_t *size, la_int64_t *offset)
{
	return archive_read_data_block_call(a, buff, size, offset);
}
int archive_read_has_encrypted_entries(struct archive *a)
{
	return archive_read_has_encrypted_entries_call(a);
}
const char *archive_error_string(struct archive *a)
{
	return archive_error_string_call(a);
}
const char *archive_entry_pathname(struct archive_entry *entry)
{
	return archive_entry_pathname_call(entry);
}
const char *archive_entry_pathname_utf8(struct archive_entry *entry)
{
	return archive_entry_pathname_utf8_call(entry);
}
int archive_entry_is_encrypted(struct archive_entry *entry)
{
	return archive_entry_is_encrypted_call(entry);
}
const char *archive_entry_hardlink(struct archive_entry *entry)
{
	return archive_entry_hardlink_call(entry);
}
__LA_MODE_T archive_entry_filetype(struct archive_entry *entry)
{
	return archive_entry_filetype_call(entry);
}
