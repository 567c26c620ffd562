// zip, 7z and tar archives, through libarchive: the one disk image among
// their entries is the image. libarchive reads the archive from the reader
// below: the byte source (raw input, seekable where it is a regular file)
// or a form's decoder (a tar inside gzip, xz, zstd or bzip2).
#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "byte_order.h"
#include "entries.h"
#include "libarchive.h"
#include "reader.h"
#include "status.h"

static struct archive *handle;
static const Form *archive_form;  // zip, 7z or tar
static Read below;
static unsigned char input_buffer[source_block];
// The size of a regular file, for libarchive's seeks from its end (zlib
// seeks only from its start or from where it is).
static long long file_size = -1;
// Whether the last read found the input at its end, and what the reader
// below said of it: a failure of libarchive's then is a cut, or the read's
// own.
static bool input_ended;
static Said input_said = Said::more;

// The last bytes libarchive was given, one after another, of a zip: its
// end of central directory record, whatever libarchive's reader for streams
// read of it (it stops at the central directory's first entry), and the
// central directory before it. They hold the record with the longest
// comment (22 + 65535 bytes) and a central directory of 190 KiB, some
// thousand entries.
static unsigned char tail[256 * 1024];
static size_t tail_length;
static void keep_tail(const unsigned char *bytes, size_t length)
{
	if (length >= sizeof tail) {
		memcpy(tail, bytes + length - sizeof tail, sizeof tail);
		tail_length = sizeof tail;
		return;
	}
	size_t keep = sizeof tail - length;
	if (keep > tail_length)
		keep = tail_length;
	memmove(tail, tail + tail_length - keep, keep);
	memcpy(tail + keep, bytes, length);
	tail_length = keep + length;
}

static la_ssize_t read_input(
    struct archive * /*handle*/, void * /*data*/, const void **buffer)
{
	const Filled filled = below(input_buffer, sizeof input_buffer);
	*buffer = input_buffer;
	input_said = filled.said;
	input_ended = !failed(input_said) && filled.length == 0;
	if (failed(input_said))
		return -1;
	if (archive_form->id == FormId::zip)
		keep_tail(input_buffer, filled.length);
	return static_cast<la_ssize_t>(filled.length);
}

static la_int64_t seek_input(
    struct archive * /*handle*/, void * /*data*/, la_int64_t offset, int whence)
{
	if (whence == SEEK_END)
		offset += file_size;
	else if (whence == SEEK_CUR)
		offset += source_tell();
	input_ended = false;
	tail_length = 0;
	return source_seek(offset);
}

// Whether libarchive opened the archive, and so knows its format.
static bool opened;

// The tool runs in the C locale, where libarchive cannot convert a name
// that a zip or 7z gives in UTF-8 (it fails the header with a warning and
// leaves no name). Inside libarchive's calls that read names, this thread
// takes a UTF-8 character type, as bsdtar and unzip show names in a UTF-8
// locale; a tar's names, which carry no character set, come through as
// they are in either. Messages and everything else stay in the C locale.
static locale_t utf8_names;

static locale_t names_as_utf8()
{
	if (utf8_names == nullptr)
		utf8_names = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
	// Where the system has no C.UTF-8, names stay as the C locale has
	// them: ASCII ones whole.
	return utf8_names != nullptr ? uselocale(utf8_names) : nullptr;
}

static void names_as_before(locale_t before)
{
	if (before != nullptr)
		uselocale(before);
}

// Opens the archive from where the input begins. Only the formats read here
// are enabled, and no filter: compressed tars come decoded.
static bool open_handle()
{
	handle = archive_read_new();
	if (handle == nullptr)
		return false;
	if (archive_form->id == FormId::zip)
		archive_read_support_format_zip(handle);
	else if (archive_form->id == FormId::seven_zip)
		archive_read_support_format_7zip(handle);
	else
		archive_read_support_format_tar(handle);
	archive_read_support_filter_none(handle);
	archive_read_set_read_callback(handle, read_input);
	// The callbacks need no data of their own, but libarchive's open
	// takes its place for them from here.
	archive_read_set_callback_data(handle, nullptr);
	if (file_size >= 0)
		archive_read_set_seek_callback(handle, seek_input);
	const locale_t before = names_as_utf8();
	opened = archive_read_open1(handle) == ARCHIVE_OK;
	names_as_before(before);
	return opened;
}

// The image's name as libarchive gives it, as the zip's central directory
// holds it: whole, as a zip's name is 65535 bytes at most (the messages
// take it from entries.cpp).
static char image_pathname[entry_name_room];

// Whether libarchive's last failure is a compression method or filter that
// this build of it cannot decode. libarchive 3.6 says so with the codes and
// errno of damaged data (a 7z's ARCHIVE_ERRNO_MISC, a zip's
// ARCHIVE_ERRNO_FILE_FORMAT and ARCHIVE_FAILED, which damaged zip headers
// and PPMd parameters get too) and has no call that lists its methods:
// only its text tells. These are the beginnings of its texts for an
// entry's method or filter (zip's, and 7z's for a coder, for a filter behind
// one, and for filters one after another), where 7-Zip and unzip decode it.
static bool cannot_decode(const char *why)
{
	static const char *const texts[] = {
	    "Unsupported ZIP compression method",
	    "Unknown codec ID",
	    "Unexpected codec ID",
	    "Unsupported filter",
	    "Unsupported form of BCJ2 streams",
	    "The file content is encoded with many filters",
	};
	return std::any_of(
	    std::begin(texts), std::end(texts), [why](const char *text) {
		    return strncmp(why, text, strlen(text)) == 0;
	    });
}

// libarchive's text of its last failure, as one line: some of its texts
// end in a newline of their own ("ZIP uncompressed data is wrong size
// ...\n").
static const char *failure_text()
{
	const char *why = archive_error_string(handle);
	static char why_text[128];
	snprintf(why_text, sizeof why_text, "%s",
	    why != nullptr ? why : "the archive is corrupt");
	size_t length = strlen(why_text);
	while (length > 0 && why_text[length - 1] == '\n')
		why_text[--length] = '\0';
	return why_text;
}

// Where libarchive failed: a cut where the input had ended, the failure of
// the reader below where a read failed, else the archive is corrupt.
// The code of libarchive's last failing call: a warning is never a cut.
static int failed_code = ARCHIVE_FATAL;

static Filled fault()
{
	if (failed(input_said))
		return {0, input_said};
	// libarchive says so where even the names are encrypted (a 7z made
	// with -mhe), which it cannot read. It can tell only once the archive
	// is open: before, it has no format to ask.
	if (opened && archive_read_has_encrypted_entries(handle) > 0)
		refuse_encrypted_archive();
	if (input_ended && failed_code == ARCHIVE_FATAL)
		return {0, Said::cut};
	return {0, Said::corrupt, failure_text()};
}

// Reads headers up to the next image: 1 at an image, 0 at the archive's
// end, -1 where reading failed (fault() tells).
static int next_image()
{
	for (;;) {
		struct archive_entry *entry = nullptr;
		const locale_t before = names_as_utf8();
		const int code = archive_read_next_header(handle, &entry);
		names_as_before(before);
		if (code == ARCHIVE_EOF)
			return 0;
		// A warning is about the entry's details (a name in another
		// character set): the entry is read all the same. Anything
		// else is a failure, also ARCHIVE_RETRY: a header found
		// damaged (a tar's checksum), which libarchive would skip.
		if (code != ARCHIVE_OK && code != ARCHIVE_WARN) {
			failed_code = code;
			return -1;
		}
		if (!entry_is_image(entry))
			continue;
		if (archive_entry_is_encrypted(entry))
			refuse_encrypted(entry_name(entry));
		note_image(entry_name(entry));
		if (images_found() == 1) {
			const char *pathname = archive_entry_pathname(entry);
			snprintf(image_pathname, sizeof image_pathname, "%s",
			    pathname != nullptr ? pathname : "");
		}
		return 1;
	}
}

// A regular file's entries are listed first, so that an archive of no image
// or of several is refused before anything is written.
static void list_entries()
{
	if (!open_handle()) {
		archive_read_free(handle);
		return;
	}
	// All of them: a message names every image. A fault met after a
	// second image does not unsay it; one met before the end leaves none
	// or one image found to the reading that follows, which reports it.
	int got = next_image();
	while (got > 0)
		got = next_image();
	if (images_found() > 1 || (got >= 0 && images_found() == 0))
		refuse_images();
	archive_read_free(handle);
	entries_forget();
}

// Whether the image's last byte has been read.
static bool image_whole;
// What the first read reports, where the image could not be found.
// (Said::more: none.)
static Filled pending = {0, Said::more};
// Whether the image's first bytes are yet to be looked at.
static bool image_first_chunk = true;
// The block libarchive gave last, and how much of it is still to be
// written; where the image is, and whether its end has been read.
static const unsigned char *block;
static size_t block_left;
static la_int64_t block_offset;
static la_int64_t image_offset;
static bool image_ended;

// A 7z's signature header says where its index lies: at the end. Beyond
// the file's end, the file is the first part of a split archive (named
// .001, as 7-Zip names the parts) or a download cut short.
static void split_or_cut_7z(const unsigned char *head, size_t length)
{
	if (length < 32)
		return;
	unsigned long long end = 32;
	for (size_t field = 12; field < 28; field += 8)
		end += le64(head + field);
	if (end <= static_cast<unsigned long long>(file_size))
		return;
	if (names_a_first_part())
		refuse_split();
	pending = {0, Said::cut};
}

void archive_start(const Form *archive, const char *path, const char *target,
    long long size, Read read, const unsigned char *head, size_t head_length)
{
	archive_library_require(path, archive->name);
	archive_form = archive;
	entries_start(archive, path, target);
	below = read;
	const FormId id = archive->id;
	if (id == FormId::zip && head_length >= zip_split_marker.size() &&
	    memcmp(head, zip_split_marker.data(), zip_split_marker.size()) == 0)
		refuse_split();
	if (id == FormId::tar && head_length >= 512 && head[156] == 'M')
		refuse_split();
	file_size = size;
	if (id == FormId::seven_zip && file_size < 0)
		refuse_unseekable();
	if (id == FormId::seven_zip)
		split_or_cut_7z(head, head_length);
	if (pending.said != Said::more)
		return;
	if (file_size >= 0) {
		list_entries();
		source_seek(0);
	}
	input_ended = false;
	if (!open_handle()) {
		pending = fault();
		return;
	}
	const int got = next_image();
	if (got == 0)
		refuse_images();
	if (got < 0)
		pending = fault();
}

// Takes the image's next block. libarchive's offsets skip the holes of a
// sparse entry: they are zeros.
// Whether libarchive found a fault with the last block it gave.
static bool fault_after_block;

static bool next_block()
{
	if (fault_after_block)
		return false;
	const void *bytes = nullptr;
	const int code =
	    archive_read_data_block(handle, &bytes, &block_left, &block_offset);
	block = static_cast<const unsigned char *>(bytes);
	if (code == ARCHIVE_EOF) {
		image_ended = true;
		block_left = 0;
		return true;
	}
	// A CRC that does not match is said with a warning, with the last
	// block or on the call after it. Where it comes with bytes, they are
	// the image's last, and the fault is met once they are taken.
	failed_code = code;
	// Met at the image's first block, before anything is written.
	if (code < ARCHIVE_WARN && !failed(input_said) &&
	    cannot_decode(failure_text()))
		refuse_undecodable(failure_text());
	if (code == ARCHIVE_WARN && block_left > 0) {
		fault_after_block = true;
		return true;
	}
	return code == ARCHIVE_OK;
}

// Fills buffer from the image's blocks, and takes the next block where it
// is full: a fault met at the image's end (a wrong CRC) is then found before
// this chunk is handed on. Where the input was cut, what came before the
// cut is handed on.
static Filled read_image(unsigned char *buffer, size_t size)
{
	size_t length = 0;
	for (;;) {
		// Blocks may be empty; a block past a hole is taken only
		// once the hole is filled.
		while (block_left == 0 && !image_ended &&
		    block_offset <= image_offset) {
			if (next_block())
				continue;
			const Filled met = fault();
			if (met.said == Said::cut)
				return {length, Said::cut};
			return met;
		}
		if (length == size)
			break;
		size_t n = size - length;
		if (block_offset > image_offset) {
			// A hole, also at the image's end, where libarchive
			// gives the image's size as the last offset.
			const la_int64_t hole = block_offset - image_offset;
			if (static_cast<unsigned long long>(hole) < n)
				n = static_cast<size_t>(hole);
			memset(buffer + length, 0, n);
		} else if (block_left == 0) {
			break;  // the image's end
		} else {
			if (block_left < n)
				n = block_left;
			memcpy(buffer + length, block, n);
			block += n;
			block_left -= n;
			block_offset += static_cast<la_int64_t>(n);
		}
		length += n;
		image_offset += static_cast<la_int64_t>(n);
	}
	if (image_first_chunk)
		refuse_inside(buffer, length);
	image_first_chunk = false;
	image_whole =
	    image_ended && block_left == 0 && block_offset <= image_offset;
	return {length, Said::more};
}

// Whether the central directory record at record (whole in the tail) names
// the image: by its name, or by the UTF-8 name of its Info-ZIP Unicode Path
// field (0x7075: a version byte, the CRC-32 of the name, the name), which
// libarchive takes in its place.
static bool names_the_image(const unsigned char *record)
{
	const size_t name_length = le16(record + 28);
	const size_t extra_length = le16(record + 30);
	const size_t image_length = strlen(image_pathname);
	if (name_length == image_length &&
	    memcmp(record + 46, image_pathname, image_length) == 0)
		return true;
	const unsigned char *extra = record + 46 + name_length;
	const unsigned char *extra_end = extra + extra_length;
	while (extra + 4 <= extra_end) {
		const size_t field = le16(extra + 2);
		if (extra + 4 + field > extra_end)
			break;
		if (le16(extra) == 0x7075 && field >= 5 &&
		    field - 5 == image_length &&
		    memcmp(extra + 9, image_pathname, image_length) == 0)
			return true;
		extra += 4 + field;
	}
	return false;
}

// What a zip's central directory says of the image read from a stream.
enum class Listed {
	not_a_directory,  // no central directory before the end record
	unchecked,  // it begins before the bytes kept
	image,
	link,  // the image, as a symbolic link
	other_files,  // not the image
};

// The central directory that the end record at `at` in the tail points
// to: right before it, or before a zip64 end record (56 bytes) and its
// locator (20), which then give its size and count.
static Listed central_directory(size_t at)
{
	unsigned long long size = le32(tail + at + 12);
	unsigned long long count = le16(tail + at + 10);
	size_t end = at;
	if (at >= 76 && memcmp(tail + (at - 20), "PK\x06\x07", 4) == 0 &&
	    memcmp(tail + (at - 76), "PK\x06\x06", 4) == 0) {
		end = at - 76;
		count = le64(tail + end + 32);
		size = le64(tail + end + 40);
	}
	if (size > end)
		return tail_length == sizeof tail ? Listed::unchecked
						  : Listed::not_a_directory;
	Listed listed = Listed::other_files;
	size_t record = end - static_cast<size_t>(size);
	for (; record < end && count > 0; count--) {
		const unsigned char *fields = tail + record;
		if (end - record < 46 || memcmp(fields, "PK\x01\x02", 4) != 0)
			return Listed::not_a_directory;
		const auto length = size_t{46} + le16(fields + 28) +
		    le16(fields + 30) + le16(fields + 32);
		if (length > end - record)
			return Listed::not_a_directory;
		// The mode of a Unix system's entry (made by system 3) is
		// the high half of its external attributes.
		const bool link = fields[5] == 3 &&
		    (le32(fields + 38) >> 16 & S_IFMT) == S_IFLNK;
		if (names_the_image(fields))
			listed = link ? Listed::link : Listed::image;
		record += length;
	}
	if (record != end || count != 0)
		return Listed::not_a_directory;
	return listed;
}

// How a zip ends: with its end of central directory record, whole (a zip
// cut inside its central directory has none), found as a file's reader
// (libarchive's, unzip's) finds it, from the end: the last one before which
// its central directory lies, among the input's last 22 + 65535 bytes,
// where unzip looks. Bytes after it are ignored, as after a gzip member.
// Read front to back, the image must be among the files that the
// central directory lists, and no symbolic link: only there does a zip
// record its entries' types (from a file, libarchive read it itself). What
// libarchive left unread is read first; Listed::not_a_directory where the
// input ends in no such record.
static Listed zip_end()
{
	if (file_size >= 0) {
		const long long from =
		    file_size - static_cast<long long>(sizeof tail);
		seek_input(handle, nullptr, from > 0 ? from : 0, SEEK_SET);
	}
	const void *bytes = nullptr;
	la_ssize_t got;
	do
		got = read_input(handle, nullptr, &bytes);
	while (got > 0);
	if (got < 0)
		return Listed::not_a_directory;
	// The bytes that a record and its longest comment take.
	const size_t last_record_bytes = 22 + 65535;
	for (size_t at = tail_length >= 22 ? tail_length - 22 + 1 : 0;
	     at-- > 0 && tail_length - at <= last_record_bytes;) {
		if (memcmp(tail + at, zip_end_record.data(), 4) != 0 ||
		    at + 22 + le16(tail + at + 20) > tail_length)
			continue;
		const Listed listed = central_directory(at);
		if (listed != Listed::not_a_directory)
			return file_size >= 0 ? Listed::image : listed;
	}
	return Listed::not_a_directory;
}

// What the rest of the archive showed that is said once the chunk that
// holds the image's end is on the target: a second image, or a zip's
// central directory that lists the image as a link, or not at all.
enum class Late { nothing, second_image, link, unlisted };
static Late late;

[[noreturn]] static void refuse_late()
{
	if (late == Late::second_image)
		refuse_second_image();
	if (late == Late::link)
		refuse_link();
	refuse_unlisted();
}

// After the image: the rest of the archive is read to its end, so that a
// second image, or a fault, is not passed over. What it says of the fill
// that holds the image's end.
static Filled read_rest()
{
	const int got = next_image();
	if (got < 0)
		return fault();
	if (got > 0) {
		late = Late::second_image;
		return {0, Said::more};
	}
	if (archive_form->id != FormId::zip)
		return {0, Said::end};
	const Listed listed = zip_end();
	if (failed(input_said))
		return fault();
	if (listed == Listed::link || listed == Listed::other_files) {
		late = listed == Listed::link ? Late::link : Late::unlisted;
		return {0, Said::more};
	}
	return {0, listed == Listed::not_a_directory ? Said::cut : Said::end};
}

Filled archive_read(unsigned char *buffer, size_t size)
{
	if (pending.said != Said::more)
		return pending;
	if (late != Late::nothing)
		refuse_late();
	const Filled filled = read_image(buffer, size);
	if (filled.said != Said::more || !image_whole)
		return filled;
	// The image ended in this fill: the rest of the archive is read
	// before it is handed on, so that a fault there (a damaged header)
	// keeps back the chunk that holds the image's end, as every form's
	// does. What is said late waits for the chunk to be written; an
	// empty fill is the image's end to the caller, and so is said now.
	// The fill that follows the image's end is the last that is asked
	// for: the end, a cut or a fault ends the reading, and what is said
	// late ends the process.
	const Filled rest = read_rest();
	if (late != Late::nothing && filled.length == 0)
		refuse_late();
	return {filled.length, rest.said, rest.what};
}

void archive_end()
{
	archive_read_free(handle);
}
