// The table of forms, and what reads it: the recognisers of first bytes, the
// test of a download cut inside them, and the forms that names promise.
#include "forms.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "tar_header.h"

using namespace std::string_view_literals;

// The legacy .lzma format has no magic. What tells it is the header that
// every encoder writes by default: properties 0x5D (lc 3, lp 0, pb 2), a
// dictionary size below 4 GiB whose low bytes are zero, and an
// uncompressed size that is unknown (all ones) or below 2^56.
static bool is_legacy_lzma(const unsigned char *head, size_t length)
{
	if (length < 13 || head[0] != 0x5d || head[1] != 0x00)
		return false;
	bool unknown_size = true;
	for (size_t i = 5; i < 13; i++)
		unknown_size = unknown_size && head[i] == 0xff;
	return unknown_size || head[12] == 0x00;
}

// Its 13 bytes, cut after 5D or 5D 00.
static bool cut_legacy_lzma(const unsigned char *head, size_t length)
{
	return length > 0 && length < 13 && head[0] == 0x5d &&
	    (length < 2 || head[1] == 0x00);
}

// In the order in which a file's first bytes are named: the decoded forms
// first. GNU tar's names are taken: .taz is gzip's (its .taZ, compress's,
// is the same name in any case, and the cut of either magic the same
// byte), .tlz legacy lzma's. A tar inside a refused form is never looked
// for: the form's magic refuses it.
static constexpr Form forms[] = {
    {FormId::gzip, Does::gzip, "gzip", "a gzip image", {{"\x1f\x8b"sv}},
	nullptr, nullptr, {".gz"}, {".tar.gz", ".tgz", ".taz"}},
    {FormId::xz, Does::decode, "xz", "an xz image",
	{{"\xfd"
	  "7zXZ\0"sv}},
	nullptr, nullptr, {".xz"}, {".tar.xz", ".txz"}},
    // A frame, or a skippable frame (magic 0x184D2A50 to 0x184D2A5F),
    // both little-endian.
    {FormId::zstd, Does::decode, "zstd", "a zstd image",
	{{"\x28\xb5\x2f\xfd"sv}, {"?\x2a\x4d\x18"sv, 0, 0, 0x50, 0x5f}},
	nullptr, nullptr, {".zst"}, {".tar.zst", ".tzst"}},
    // "BZh", the block size 1 to 9, then the magic of the first block (the
    // digits of pi) or of the end of an empty stream (of its root).
    {FormId::bzip2, Does::decode, "bzip2", "a bzip2 image",
	{{"BZh?\x31\x41\x59\x26\x53\x59"sv, 0, 3, '1', '9'},
	    {"BZh?\x17\x72\x45\x38\x50\x90"sv, 0, 3, '1', '9'}},
	nullptr, nullptr, {".bz2"},
	{".tar.bz2", ".tbz2", ".tbz", ".tb2", ".tz2"}},
    // The frame, and the legacy frame.
    {FormId::lz4, Does::refuse, "lz4", "lz4 data",
	{{"\x04\x22\x4d\x18"sv}, {"\x02\x21\x4c\x18"sv}}, nullptr, nullptr,
	{".lz4"}, {}},
    {FormId::lzip, Does::refuse, "lzip", "lzip data", {{"LZIP"sv}}, nullptr,
	nullptr, {".lz"}, {}},
    {FormId::lzop, Does::refuse, "lzop", "lzop data",
	{{"\x89LZO\0\r\n\x1a\n"sv}}, nullptr, nullptr, {".lzo"}, {}},
    {FormId::compress, Does::refuse, "compress", "compress (.Z) data",
	{{"\x1f\x9d"sv}}, nullptr, nullptr, {".z"}, {}},
    {FormId::legacy_lzma, Does::refuse, "lzma", "legacy lzma data", {},
	is_legacy_lzma, cut_legacy_lzma, {".tlz", ".lzma"}, {}},
    // A zip's local header, its end record (an empty zip), and the marker
    // that begins a split one.
    {FormId::zip, Does::unpack, "zip", "a zip archive",
	{{"PK\x03\x04"sv}, {zip_end_record}, {zip_split_marker}}, nullptr,
	nullptr, {".zip"}, {}},
    {FormId::seven_zip, Does::unpack, "7z", "a 7z archive",
	{{"7z\xbc\xaf\x27\x1c"sv}}, nullptr, nullptr, {".7z"}, {}},
    // A tar's first header: "ustar" at 257, or a v7 header's checksum.
    {FormId::tar, Does::unpack, "tar", "a tar archive", {{ustar, 257}},
	is_v7_tar, tar_header_cut, {}, {".tar"}},
};

// form() finds a row by its place.
constexpr bool rows_in_order()
{
	for (size_t i = 0; i < std::size(forms); i++)
		if (static_cast<size_t>(forms[i].id) != i)
			return false;
	return true;
}
static_assert(rows_in_order(), "the rows follow FormId");

const Form &form(FormId id)
{
	return forms[static_cast<size_t>(id)];
}

static bool byte_fits(const Magic &magic, size_t at, unsigned char byte)
{
	if (static_cast<int>(at) == magic.varies_at)
		return byte >= magic.low && byte <= magic.high;
	return byte == static_cast<unsigned char>(magic.bytes[at]);
}

// Whether the first of magic's bytes, length of them, are in head.
static bool fits(const Magic &magic, const unsigned char *head, size_t length)
{
	for (size_t at = 0; at < length; at++)
		if (!byte_fits(magic, at, head[magic.offset + at]))
			return false;
	return true;
}

static bool begins(const Form &row, const unsigned char *head, size_t length)
{
	for (const Magic &magic : row.magics) {
		const size_t end = magic.offset + magic.bytes.size();
		if (!magic.bytes.empty() && length >= end &&
		    fits(magic, head, magic.bytes.size()))
			return true;
	}
	return row.begins != nullptr && row.begins(head, length);
}

// The first row that fits, in the table's order.
template <typename Fits> static const Form *first_row(Fits fits)
{
	const Form *row =
	    std::find_if(std::begin(forms), std::end(forms), fits);
	return row != std::end(forms) ? row : nullptr;
}

const Form *form_of(const unsigned char *head, size_t length, Does does)
{
	return first_row([=](const Form &row) {
		return row.does == does && begins(row, head, length);
	});
}

const Form *form_named(const unsigned char *head, size_t length)
{
	return first_row(
	    [=](const Form &row) { return begins(row, head, length); });
}

bool form_cut(const Form &row, const unsigned char *head, size_t length)
{
	if (row.cut != nullptr)
		return row.cut(head, length);
	return std::any_of(std::begin(row.magics), std::end(row.magics),
	    [head, length](const Magic &magic) {
		    return magic.offset == 0 && length > 0 &&
			length < magic.bytes.size() &&
			fits(magic, head, length);
	    });
}

// Whether name ends in suffix, compared in any case: the tool sets no
// locale, so the comparison is ASCII's.
static bool ends_in(const char *name, size_t length, const char *suffix)
{
	const size_t n = suffix != nullptr ? strlen(suffix) : 0;
	return n > 0 && length > n &&
	    strncasecmp(name + length - n, suffix, n) == 0;
}

template <size_t N>
static bool ends_in_one(
    const char *name, size_t length, const char *const (&suffixes)[N])
{
	return std::any_of(std::begin(suffixes), std::end(suffixes),
	    [=](const char *suffix) { return ends_in(name, length, suffix); });
}

// The form whose suffixes end name, and whether that suffix promises a tar.
static Promise ending_form(const char *name, size_t length)
{
	const Form *tar = first_row([=](const Form &row) {
		return ends_in_one(name, length, row.tar_suffixes);
	});
	if (tar != nullptr)
		return {tar, true};
	return {first_row([=](const Form &row) {
			return ends_in_one(name, length, row.suffixes);
		}),
	    false};
}

Promise promised_form(const char *path)
{
	return ending_form(path, strlen(path));
}

const char *split_whole(const char *base, size_t base_length)
{
	if (ends_in(base, base_length, ".img") ||
	    ends_in(base, base_length, ".iso"))
		return "disk image";
	const Form *row = ending_form(base, base_length).form;
	return row != nullptr && row->does != Does::refuse ? bare_name(*row)
							   : nullptr;
}

const char *bare_name(const Form &row)
{
	return strchr(row.named, ' ') + 1;
}
