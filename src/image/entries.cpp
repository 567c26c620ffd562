// Which entry of an archive is the image, and the refusals that name the
// entries: each says what was found, and how one entry is written through a
// pipe instead. Also the parts of a split archive, told by their names.
#include "entries.h"

#include <archive_entry.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "download.h"
#include "forms.h"
#include "shell.h"
#include "status.h"

static const Form *archive_form;  // zip, 7z or tar
static const char *input_path;
static const char *target_path;

void entries_start(const Form *archive, const char *path, const char *target)
{
	archive_form = archive;
	input_path = path;
	target_path = target;
}

// macOS metadata: whatever lies in a __MACOSX folder, at any depth, and
// the AppleDouble files ("._" and the name of the file they describe).
static bool is_macos_metadata(const char *name)
{
	if (strncmp(name, "__MACOSX/", 9) == 0 || strstr(name, "/__MACOSX/"))
		return true;
	const char *base = strrchr(name, '/');
	base = base == nullptr ? name : base + 1;
	return strncmp(base, "._", 2) == 0;
}

// Entries that come with an image and are none: checksums, signatures,
// block maps and notes, by their names' ends.
static bool is_companion(const char *name)
{
	static const char *const suffixes[] = {".sha256", ".sha512", ".sha1",
	    ".md5", ".txt", ".md", ".sig", ".asc", ".bmap"};
	const char *base = strrchr(name, '/');
	base = base == nullptr ? name : base + 1;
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

// The room of one name as messages show it, and as a command names it.
constexpr size_t name_room = quoted_size(PATH_MAX);

// A list of names for a message, as shown, one after another: the first
// eight that fit, with room kept for " and more", which ends it where a
// name was left out.
struct List {
	char text[name_room + 64];
	size_t count;
	bool cut;
};
static List images_listed;
static List companions_listed;
static size_t metadata_count;

static void add(List *list, const char *name)
{
	static const char more[] = " and more";
	const size_t used = strlen(list->text);
	if (!list->cut && list->count < 8) {
		// The first always fits: at worst its beginning, then "...".
		static char item[name_room];
		shown(name, item, sizeof item);
		const size_t need = (list->count > 0 ? 2 : 0) + strlen(item);
		if (used + need + sizeof more <= sizeof list->text) {
			snprintf(list->text + used, sizeof list->text - used,
			    "%s%s", list->count > 0 ? ", " : "", item);
			list->count++;
			return;
		}
	}
	list->cut = true;
}

// A list as the message says it, with the macOS metadata counted after the
// names where metadata is given; "none" where the list is empty.
static const char *said(const List *list, const size_t *metadata)
{
	static char text[sizeof list->text + 64];
	snprintf(text, sizeof text, "%s%s", list->text,
	    list->cut ? " and more" : "");
	const size_t used = strlen(text);
	if (metadata != nullptr && *metadata > 0)
		snprintf(text + used, sizeof text - used,
		    "%s%zu macOS metadata file%s", used > 0 ? ", " : "",
		    *metadata, *metadata == 1 ? "" : "s");
	return text[0] != '\0' ? text : "none";
}

// The images met: the first two by name, and whether each name is short
// enough for a command.
static char first_image[entry_name_room];
static char second_image[entry_name_room];
static bool first_whole;
static bool second_whole;
static size_t image_count;

// Whether an entry is the image (or one of several): a regular file that
// is no companion. Hard links name a file met before.
bool entry_is_image(struct archive_entry *entry)
{
	if (archive_entry_filetype(entry) != AE_IFREG ||
	    archive_entry_hardlink(entry) != nullptr)
		return false;
	const char *name = entry_name(entry);
	if (is_macos_metadata(name)) {
		metadata_count++;
		return false;
	}
	if (is_companion(name)) {
		add(&companions_listed, name);
		return false;
	}
	return true;
}

// Whether the input is a stream that a command cannot name: a pipe, or a
// name of standard input or of a descriptor.
static bool input_is_a_stream()
{
	if (strcmp(input_path, "/dev/stdin") == 0 ||
	    strncmp(input_path, "/dev/fd/", 8) == 0 ||
	    strncmp(input_path, "/proc/self/fd/", 14) == 0)
		return true;
	struct stat file;
	return stat(input_path, &file) != 0 || S_ISFIFO(file.st_mode) ||
	    S_ISSOCK(file.st_mode);
}

// unzip and bsdtar read the names they are given as patterns: [ ] * ? and
// a backslash, each itself after a backslash; unzip takes a name that
// begins with "-" for an option, bsdtar and 7z not after "--". 7z, told
// -spd, takes no wildcards.
constexpr Pattern unzip_pattern = {"[]*?\\", true};
constexpr Pattern bsdtar_pattern = {"[]*?\\", false};

// The second line of a refusal: how one entry is written through a pipe,
// so that pasted into bash it writes that entry alone, and a producer that
// fails fails the pipeline. None where a name is not whole, or the line
// would not fit: a command is never cut into another.
void say_pipe(const char *name, bool whole)
{
	static char path_text[name_room + 2];
	static char name_text[name_room];
	static char target_text[name_room];
	static char dashless[PATH_MAX + 2];
	if (!whole)
		return;
	const bool stream = input_is_a_stream();
	// unzip reads the archive's path as a pattern too, with no escape
	// that serves every name: bsdtar reads such a zip, by its path as it
	// is.
	const bool seven_zip = archive_form->id == FormId::seven_zip;
	const bool unzip = archive_form->id == FormId::zip && !stream &&
	    strpbrk(input_path, "[]*?\\") == nullptr;
	const char *command = stream ? "... | bsdtar -xOf -"
	    : unzip                  ? "unzip -p"
	    : seven_zip              ? "7z x -so -spd"
				     : "bsdtar -xOf";
	const Pattern pattern = unzip ? unzip_pattern
	    : seven_zip && !stream    ? no_pattern
				      : bsdtar_pattern;
	// A path that begins with "-" would be an option.
	snprintf(dashless, sizeof dashless, "%s%s",
	    input_path[0] == '-' ? "./" : "", input_path);
	const char *path =
	    shell_quoted(dashless, no_pattern, path_text, sizeof path_text);
	const char *entry =
	    shell_quoted(name, pattern, name_text, sizeof name_text);
	const char *target = shell_quoted(
	    target_path, no_pattern, target_text, sizeof target_text);
	if (path == nullptr || entry == nullptr || target == nullptr)
		return;
	// 7-Zip before 21 reads a name that begins with "@" as a list file
	// even after "--" (Debian 11's 16.02): -i! names it alone in every
	// version, the "!" quoted against bash's history.
	const bool listed = seven_zip && !stream && name[0] == '@';
	fprintf(stderr,
	    "Write it through a pipe: set -o pipefail; %s%s%s%s%s | sudo "
	    "imgspill /dev/stdin %s\n",
	    command, stream ? "" : " ", stream ? "" : path,
	    listed      ? " -i\\!"
		: unzip ? " "
			: " -- ",
	    entry, target);
}

// The input's path as messages show it.
static const char *shown_path()
{
	static char text[name_room];
	return shown(input_path, text, sizeof text);
}

// An entry's name as a message shows it.
static const char *shown_entry(const char *name)
{
	static char text[name_room];
	return shown(name, text, sizeof text);
}

void refuse_images()
{
	if (image_count == 0) {
		fprintf(stderr,
		    "Error: %s holds a %s archive with no disk image in it; "
		    "its files: %s.\n",
		    shown_path(), archive_form->name,
		    said(&companions_listed, &metadata_count));
		exit(status_not_an_image);
	}
	const bool beside = companions_listed.text[0] != '\0' ||
	    companions_listed.cut || metadata_count > 0;
	fprintf(stderr,
	    "Error: %s holds a %s archive of more than one disk image: %s",
	    shown_path(), archive_form->name, said(&images_listed, nullptr));
	if (beside)
		fprintf(stderr, "; beside them: %s",
		    said(&companions_listed, &metadata_count));
	fputs(".\n", stderr);
	say_pipe(first_image, first_whole);
	exit(status_not_an_image);
}

void refuse_encrypted(const char *name)
{
	fprintf(stderr,
	    "Error: %s holds %s encrypted: it cannot be read without its "
	    "password.\n",
	    shown_path(), shown_entry(name));
	say_pipe(name, strlen(name) < PATH_MAX);
	exit(status_not_an_image);
}

void refuse_encrypted_archive()
{
	fprintf(stderr,
	    "Error: %s is an encrypted %s archive, its names too: it cannot "
	    "be read without its password.\n",
	    shown_path(), archive_form->name);
	exit(status_not_an_image);
}

struct Part {
	size_t base_length;  // of the name without the part's suffix
	const char *number;  // its digits
	size_t digits;
	bool of_zip;  // .z01, .z02...: zip's own split, which ends in .zip
	const char *what;  // what it is a part of; nullptr: not told
};

// Whether path ends as a part: ".NNN" (three digits or more, as 7-Zip and
// split number them) or zip's ".zNN" (two or more).
static bool names_a_part(const char *path, Part *part)
{
	const char *dot = strrchr(path, '.');
	if (dot == nullptr || dot == path)
		return false;
	const char *digits = dot + 1;
	part->of_zip = *digits == 'z' || *digits == 'Z';
	if (part->of_zip)
		digits++;
	const size_t count = strspn(digits, "0123456789");
	if (digits[count] != '\0' || count < (part->of_zip ? 2U : 3U))
		return false;
	part->base_length = static_cast<size_t>(dot - path);
	part->number = digits;
	part->digits = count;
	part->what = part->of_zip ? bare_name(form(FormId::zip))
				  : split_whole(path, part->base_length);
	return true;
}

// Says which part path is, of what, and how to make the whole: the parts
// put one after another, which is all that splitting them did; zip's own
// split, which keeps offsets for each part, is unpacked by 7z, which reads
// the parts beside the last (zip's own join, -s 0, drops the data in the
// last part of an entry that spans them).
[[noreturn]] static void refuse_part(
    const char *path, const Part &part, const char *what)
{
	static char shown_text[name_room];
	static char base[PATH_MAX + 8];
	static char base_text[name_room + 16];
	// The digits run to the name's end.
	const char *number = part.number;
	while (number[0] == '0' && number[1] != '\0')
		number++;
	const char *whole = strstr(what, "archive") ? "archive" : "image";
	shown(path, shown_text, sizeof shown_text);
	if (part.of_zip)
		fprintf(stderr,
		    "Error: %s is part %s of a split %s: unpack the parts "
		    "first.\n",
		    shown_text, number, what);
	else
		fprintf(stderr,
		    "Error: %s is part %s of a split %s: join the parts into "
		    "one %s first.\n",
		    shown_text, number, what, whole);
	snprintf(base, sizeof base, "%.*s%s",
	    static_cast<int>(part.base_length), path,
	    part.of_zip ? (part.number[-1] == 'Z' ? ".ZIP" : ".zip") : "");
	const char *quoted =
	    shell_quoted(base, no_pattern, base_text, sizeof base_text);
	if (quoted != nullptr && part.of_zip) {
		fprintf(stderr, "Unpack them: 7z x %s\n", quoted);
	} else if (quoted != nullptr) {
		fprintf(stderr, "Join them: cat %s.", quoted);
		for (size_t i = 0; i < part.digits; i++)
			fputs("[0-9]", stderr);
		fprintf(stderr, " > %s\n", quoted);
	}
	exit(status_not_an_image);
}

// Whether path is a regular file that begins with a 7z's signature: the
// first part of a split 7z or a whole one, which its index tells apart
// (archive.cpp). A read of a regular file gives all it asks for, up to
// the file's end.
static bool is_a_7z_file(const char *path)
{
	struct stat file;
	if (stat(path, &file) != 0 || !S_ISREG(file.st_mode))
		return false;
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	unsigned char magic[6];
	const ssize_t got = read(fd, magic, sizeof magic);
	if (close(fd) != 0)
		return false;
	const Form *archive = got > 0
	    ? form_of(magic, static_cast<size_t>(got), Does::unpack)
	    : nullptr;
	return archive != nullptr && archive->id == FormId::seven_zip;
}

void refuse_split_name(const char *path)
{
	Part part = {};
	if (!names_a_part(path, &part) || part.what == nullptr)
		return;
	const bool first = strspn(part.number, "0") == part.digits - 1 &&
	    part.number[part.digits - 1] == '1';  // 01, 001, 0001...
	if (first && part.what == bare_name(form(FormId::seven_zip)) &&
	    is_a_7z_file(path))
		return;
	refuse_part(path, part, part.what);
}

void refuse_split()
{
	Part part = {};
	if (archive_form->id == FormId::seven_zip &&
	    names_a_part(input_path, &part) && !part.of_zip)
		refuse_part(input_path, part,
		    part.what != nullptr ? part.what
					 : bare_name(*archive_form));
	fprintf(stderr,
	    "Error: %s is one part of a split %s archive: join the parts "
	    "into one archive first.\n",
	    shown_path(), archive_form->name);
	exit(status_not_an_image);
}

void note_image(const char *name)
{
	add(&images_listed, name);
	const bool whole = strlen(name) < PATH_MAX;
	snprintf(image_count == 0 ? first_image : second_image, entry_name_room,
	    "%s", name);
	(image_count == 0 ? first_whole : second_whole) = whole;
	image_count++;
}

size_t images_found()
{
	return image_count;
}

// A zip's part (.z001) never comes here: its name alone refuses it.
bool names_a_first_part()
{
	Part part = {};
	return names_a_part(input_path, &part) &&
	    strcmp(part.number, "001") == 0;
}

void refuse_unseekable()
{
	fprintf(stderr,
	    "Error: %s is %s, which keeps its index at its end: it cannot be "
	    "read from a pipe. Name the file itself.\n",
	    shown_path(), archive_form->named);
	exit(status_not_an_image);
}

// Where the archive could be listed, and the listing failed: what it
// found is forgotten, and the reading from the start says what is wrong.
void entries_forget()
{
	images_listed = {};
	companions_listed = {};
	metadata_count = 0;
	image_count = 0;
}

// A form inside the archive would be written as it is: said, and refused.
void refuse_inside(const unsigned char *bytes, size_t length)
{
	const Form *inside = form_named(bytes, length);
	const char *what = is_web_page(bytes, length) ? "a web page"
	    : inside != nullptr                       ? inside->named
						      : nullptr;
	if (what == nullptr)
		return;
	fprintf(stderr,
	    "Error: %s holds %s, %s, inside its %s archive: it is not a disk "
	    "image itself.\n",
	    shown_path(), shown_entry(first_image), what, archive_form->name);
	say_pipe(first_image, first_whole);
	exit(status_not_an_image);
}

void refuse_second_image()
{
	static char first_text[name_room];
	fprintf(stderr,
	    "Error: %s holds a %s archive of more than one disk image: %s is "
	    "on the target, and %s follows it.\n",
	    shown_path(), archive_form->name,
	    shown(first_image, first_text, sizeof first_text),
	    shown_entry(second_image));
	say_pipe(second_image, second_whole);
	exit(status_not_an_image);
}

void refuse_undecodable(const char *why)
{
	fprintf(stderr,
	    "Error: %s holds %s in a form this build cannot decode (%s).\n",
	    shown_path(), shown_entry(first_image), why);
	say_pipe(first_image, first_whole);
	exit(status_not_an_image);
}

void refuse_link()
{
	fprintf(stderr,
	    "Error: %s holds %s as a symbolic link, not a disk image: its text "
	    "is on the target.\n",
	    shown_path(), shown_entry(first_image));
	exit(status_not_an_image);
}

void refuse_unlisted()
{
	fprintf(stderr,
	    "Error: %s holds %s whose central directory does not list %s, "
	    "which is on the target: read from a file, the archive does not "
	    "hold it.\n",
	    shown_path(), archive_form->named, shown_entry(first_image));
	exit(status_not_an_image);
}
