// Which entry of an archive is the image, and the refusals that name the
// entries: each says what was found, and how one entry is written through a
// pipe instead.
#include "entries.h"

#include <archive_entry.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "download.h"
#include "image.h"

static const char *form;  // "zip", "7z" or "tar"
static const char *input_path;
static const char *target_path;

void entries_start(
    const char *archive_form, const char *path, const char *target)
{
	form = archive_form;
	input_path = path;
	target_path = target;
}

// Entries that come with an image and are none: macOS metadata, and
// checksums, signatures, block maps and notes, by their names' ends.
static bool is_companion(const char *name)
{
	if (strncmp(name, "__MACOSX/", 9) == 0 || strstr(name, "/__MACOSX/"))
		return true;
	const char *base = strrchr(name, '/');
	base = base == nullptr ? name : base + 1;
	if (strncmp(base, "._", 2) == 0)
		return true;
	static const char *const suffixes[] = {".sha256", ".sha512", ".sha1",
	    ".md5", ".txt", ".md", ".sig", ".asc", ".bmap"};
	const size_t length = strlen(base);
	// The tool sets no locale: the comparison is ASCII's.
	return std::any_of(std::begin(suffixes), std::end(suffixes),
	    [base, length](const char *suffix) {
		    const size_t n = strlen(suffix);
		    return length > n &&
			strcasecmp(base + length - n, suffix) == 0;
	    });
}

const char *entry_name(struct archive_entry *entry)
{
	const char *name = archive_entry_pathname_utf8(entry);
	if (name == nullptr)
		name = archive_entry_pathname(entry);
	return name != nullptr ? name : "?";
}

// The entries met, for the messages: the first few names, quoted.
static char found[1024];
static size_t found_count;
static char first_found[PATH_MAX];
static char first_image[PATH_MAX];
static char second_image[PATH_MAX];
static size_t image_count;

static void note_entry(const char *name)
{
	const size_t used = strlen(found);
	if (found_count == 0)
		snprintf(first_found, sizeof first_found, "%s", name);
	if (found_count < 8)
		snprintf(found + used, sizeof found - used, "%s\"%s\"",
		    found_count > 0 ? ", " : "", name);
	else if (found_count == 8)
		snprintf(found + used, sizeof found - used, " and more");
	found_count++;
}

// Whether an entry is the image (or one of several): a regular file that
// is no companion. Hard links name a file met before.
bool entry_is_image(struct archive_entry *entry)
{
	if (archive_entry_filetype(entry) != AE_IFREG ||
	    archive_entry_hardlink(entry) != nullptr)
		return false;
	const char *name = entry_name(entry);
	if (strncmp(name, "__MACOSX/", 9) != 0)
		note_entry(name);
	return !is_companion(name);
}

// name in single quotes where the shell would read it otherwise.
static const char *quoted(const char *name, char *text, size_t size)
{
	if (name[0] != '\0' &&
	    strspn(name,
		"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn"
		"opqrstuvwxyz0123456789._/+-:=@,") == strlen(name))
		return name;
	size_t at = 0;
	text[at++] = '\'';
	for (const char *c = name; *c != '\0' && at + 6 < size; c++) {
		if (*c == '\'') {
			memcpy(text + at, "'\\''", 4);
			at += 4;
		} else {
			text[at++] = *c;
		}
	}
	text[at++] = '\'';
	text[at] = '\0';
	return text;
}

// The second line of a refusal: how one entry is written through a pipe.
void say_pipe(const char *name)
{
	const char *command = strcmp(form, "zip") == 0 ? "unzip -p"
	    : strcmp(form, "7z") == 0                  ? "7z x -so"
						       : "bsdtar -xOf";
	static char path_text[2 * PATH_MAX];
	static char name_text[2 * PATH_MAX];
	static char target_text[2 * PATH_MAX];
	fprintf(stderr,
	    "Write it through a pipe: %s %s %s | sudo imgspill "
	    "/dev/stdin %s\n",
	    command, quoted(input_path, path_text, sizeof path_text),
	    quoted(name, name_text, sizeof name_text),
	    quoted(target_path, target_text, sizeof target_text));
}

void refuse_images()
{
	if (image_count == 0)
		fprintf(stderr,
		    "Error: \"%s\" holds a %s archive with no disk image in "
		    "it; its files: %s.\n",
		    input_path, form, found_count > 0 ? found : "none");
	else
		fprintf(stderr,
		    "Error: \"%s\" holds a %s archive of more than one disk "
		    "image: %s.\n",
		    input_path, form, found);
	if (found_count > 0)
		say_pipe(image_count > 0 ? first_image : first_found);
	exit(status_not_an_image);
}

void refuse_encrypted(const char *name)
{
	fprintf(stderr,
	    "Error: \"%s\" holds \"%s\" encrypted: it cannot be read without "
	    "its password.\n",
	    input_path, name);
	say_pipe(name);
	exit(status_not_an_image);
}

void refuse_encrypted_archive()
{
	fprintf(stderr,
	    "Error: \"%s\" is an encrypted %s archive, its names too: it "
	    "cannot be read without its password.\n",
	    input_path, form);
	exit(status_not_an_image);
}

void refuse_split()
{
	fprintf(stderr,
	    "Error: \"%s\" is one part of a split %s archive: join the parts "
	    "into one archive first.\n",
	    input_path, form);
	exit(status_not_an_image);
}

void note_image(const char *name)
{
	snprintf(image_count == 0 ? first_image : second_image, PATH_MAX, "%s",
	    name);
	image_count++;
}

size_t images_found()
{
	return image_count;
}

bool names_a_first_part()
{
	const size_t length = strlen(input_path);
	return length > 4 && strcmp(input_path + length - 4, ".001") == 0;
}

void refuse_unseekable()
{
	fprintf(stderr,
	    "Error: \"%s\" is a 7z archive, which keeps its index at its "
	    "end: it cannot be read from a pipe. Name the file itself.\n",
	    input_path);
	exit(status_not_an_image);
}

// Where the archive could be listed, and the listing failed: what it
// found is forgotten, and the reading from the start says what is wrong.
void entries_forget()
{
	found[0] = '\0';
	found_count = 0;
	image_count = 0;
}

// A form inside the archive would be written as it is: said, and refused.
void refuse_inside(const unsigned char *bytes, size_t length)
{
	const char *what = is_web_page(bytes, length)
	    ? "a web page"
	    : image_form_named(bytes, length);
	if (what == nullptr)
		return;
	fprintf(stderr,
	    "Error: \"%s\" holds \"%s\", %s, inside its %s archive: it is "
	    "not a disk image itself.\n",
	    input_path, first_image, what, form);
	say_pipe(first_image);
	exit(status_not_an_image);
}

void refuse_second_image()
{
	fprintf(stderr,
	    "Error: \"%s\" holds a %s archive of more than one disk image: "
	    "\"%s\" is on the target, and \"%s\" follows it.\n",
	    input_path, form, first_image, second_image);
	say_pipe(second_image);
	exit(status_not_an_image);
}
