// Archive inputs for the differential check: the image, alone or in a
// folder, beside companions, a second image or none, made by the real
// archivers (Info-ZIP zip, Python's zipfile, 7z, GNU tar under each
// compressor), then damaged where an archive's reader changes state.
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "generate.h"
#include "gz.h"
#include "harness.h"

namespace {

// Where the archives are made: one folder for the whole run.
const TempDir &work()
{
	static const TempDir dir;
	return dir;
}

// The archivers' files get one time stamp, so that a seed makes the same
// bytes on every run with the same archivers.
void put(const std::string &name, const std::string &bytes)
{
	const std::string path = work().path("tree/" + name);
	const size_t slash = path.rfind('/');
	shell("mkdir -p '" + path.substr(0, slash) + "'");
	write_file(path, bytes);
}

void stamp_tree()
{
	shell("find '" + work().path("tree") +
	    "' -exec touch -h -d '2026-01-01 00:00:00 UTC' {} +");
}

bool starts(const std::string &s, const char *magic)
{
	return s.compare(0, std::char_traits<char>::length(magic), magic) == 0;
}

}  // namespace

std::string Generator::archive_whole()
{
	shell("rm -rf '" + work().path("tree") + "' '" + work().path("out") +
	    "'; mkdir -p '" + work().path("tree") + "'");
	std::vector<std::string> names;
	// The image: of any size the generator gives, but over 1 MiB only of
	// bytes that every archiver compresses fast.
	size_t n = size();
	std::string image = data(n);
	if (n > mib)
		image = chance(50)
		    ? std::string(n, '\0')
		    : pattern(n, static_cast<unsigned>(below(9)));
	// Its first bytes must not be read as a form: the tool would rightly
	// refuse it. An image in a form is made on purpose below.
	if (!image.empty())
		image[0] = 'i';
	const uint64_t kind = below(100);
	if (kind < 5)
		image = gzip(image);  // a compressed image inside
	const std::string folder = chance(50) ? "disk/" : "";
	const std::string image_name =
	    folder + (kind < 5 ? "image.img.gz" : "image.img");
	if (kind >= 8) {  // kind 5 to 7: no image, only companions
		put(image_name, image);
		names.push_back(image_name);
	}
	if (chance(30) || kind < 8) {
		put(folder + "README.txt", "Write image.img onto a card.\n");
		names.push_back(folder + "README.txt");
	}
	if (chance(25) || kind < 8) {
		put(folder + "image.img.sha256",
		    "0123456789abcdef  image.img\n");
		names.push_back(folder + "image.img.sha256");
	}
	if (chance(10)) {
		put("__MACOSX/" + folder + "._image.img", "\0\5\26\7 metadata");
		names.push_back("__MACOSX/");
	}
	if (kind >= 90) {  // a second image
		put("second.img", data(1 + below(64 * 1024)));
		names.push_back("second.img");
	}
	if (chance(40))
		std::reverse(names.begin(), names.end());
	stamp_tree();
	// The top-level names, once each, in order.
	std::vector<std::string> top;
	for (const auto &name : names) {
		const std::string t = name.find('/') != std::string::npos
		    ? name.substr(0, name.find('/'))
		    : name;
		if (std::find(top.begin(), top.end(), t) == top.end())
			top.push_back(t);
	}
	std::string list;
	for (const auto &t : top)
		list += " '" + t + "'";
	const std::string cd = "cd '" + work().path("tree") + "' && TZ=UTC ";
	const std::string out = work().path("out");
	switch (below(6)) {
	case 0: {
		// Info-ZIP: deflate or stored, to a file or to a pipe (with
		// data descriptors).
		static const char *const how[] = {"-6", "-0", "-1", "-9"};
		const char *level = how[below(4)];
		if (chance(40))
			shell(cd + "zip -q -X -r " + level + " -" + list +
			    " | cat > '" + out + "'");
		else
			shell(cd + "zip -q -X -r " + level + " '" + out + "'" +
			    list);
		break;
	}
	case 1: {
		// Python's zipfile: stored, deflate, bzip2, lzma; zip64
		// forced on some.
		static const char *const methods[] = {
		    "ZIP_STORED", "ZIP_DEFLATED", "ZIP_BZIP2", "ZIP_LZMA"};
		const char *method = methods[below(4)];
		const bool zip64 = chance(40);
		std::string files;
		for (const auto &name : names)
			if (name.back() != '/')
				files += "'" + name + "',";
		shell(cd +
		    "python3 -c \"import zipfile\nwith zipfile.ZipFile('" +
		    out + "', 'w', zipfile." + method + ") as z:\n for n in [" +
		    files +
		    "]:\n  i = zipfile.ZipInfo(n, (2026, 1, 1, 0, 0, 0))\n"
		    "  i.compress_type = zipfile." +
		    method + "\n  with z.open(i, 'w', force_zip64=" +
		    (zip64 ? "True" : "False") +
		    ") as f:\n   f.write(open(n, 'rb').read())\n\"");
		break;
	}
	case 2: {
		static const char *const how[] = {"-mx=1", "-mx=5", "-mx=9"};
		const char *level = how[below(3)];
		shell(cd + "7z a -bd -bso0 -bsp0 " + level + " '" + out +
		    ".7z'" + list + " && mv '" + out + ".7z' '" + out + "'");
		break;
	}
	default: {
		static const char *const formats[] = {
		    "ustar", "pax", "gnu", "v7"};
		static const char *const filters[] = {
		    "", "gzip -c", "xz -c -T1", "zstd -c -q", "bzip2 -c"};
		const char *format = formats[below(4)];
		const char *filter = filters[below(5)];
		shell(cd + "tar --format=" + format +
		    " --owner=0 --group=0 --numeric-owner -cf -" + list +
		    (filter[0] != '\0' ? std::string(" | ") + filter : "") +
		    " > '" + out + "'");
		break;
	}
	}
	std::string s = exists(out) ? read_file(out) : "";
	if (chance(8))
		s += std::string(1 + below(600),
		    chance(50) ? '\0' : static_cast<char>(1 + below(255)));
	return s;
}

// Cuts and flips where an archive's readers change state: inside the
// data, on and around a zip's central directory and its end record, a tar's
// 512-byte blocks and its end, a 7z's index at the end; and a little junk.
std::string Generator::archive_damage(std::string s)
{
	std::vector<size_t> marks;
	for (const char *magic : {"PK\x01\x02", "PK\x05\x06", "PK\x06\x06",
		 "PK\x07\x08", "PK\x03\x04"}) {
		for (size_t at = s.find(magic, 1); at != std::string::npos;
		     at = s.find(magic, at + 1))
			marks.push_back(at);
	}
	if (starts(s, "7z\xbc\xaf\x27\x1c") && s.size() > 64)
		marks.push_back(
		    s.size() - 1 - below(std::min<size_t>(s.size() - 32, 256)));
	const size_t blocks = s.size() / 512;
	if (blocks > 0)
		marks.push_back(512 * below(blocks + 1));
	marks.push_back(s.size() / 2);
	const uint64_t steps = 1 + below(2);
	for (uint64_t i = 0; i < steps && !s.empty(); i++) {
		const size_t mark = marks[below(marks.size())];
		switch (below(5)) {
		case 0:  // cut on, or a few bytes either side of, a mark
		case 1: {
			const size_t off = below(5);
			size_t at = chance(50) ? mark + off
					       : mark - std::min(mark, off);
			if (chance(20))
				at = s.size() - 1 -
				    below(std::min<size_t>(s.size(), 24));
			s.resize(std::min(at, s.size()));
			break;
		}
		case 2: {  // bytes flipped at a mark, or anywhere
			const uint64_t flips = 1 + below(4);
			for (uint64_t f = 0; f < flips; f++) {
				size_t at = chance(50)
				    ? std::min(mark + below(46), s.size() - 1)
				    : below(s.size());
				s[at] =
				    static_cast<char>(s[at] ^ (1 << below(8)));
			}
			break;
		}
		case 3: {  // junk appended
			const auto seed = static_cast<unsigned>(rng_());
			s += chance(50) ? random_bytes(1 + below(4096), seed)
					: std::string(1 + below(2048), '\0');
			break;
		}
		default:  // the generic damage
			return damage(s);
		}
	}
	return s;
}
