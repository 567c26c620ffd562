// Differential check of imgspill against the reference decoders: feeds the
// inputs of a seed in one form (generate.h), or files given on the command
// line, to the real binary and to `gzip -dc`, `xz -dc`, `zstd -dc` or
// `bzip2 -dc`, tallies the verdicts (verdict.h) and names every input on
// which the two disagree.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "generate.h"
#include "harness.h"
#include "verdict.h"

namespace {

// How many inputs ended in each kind of verdict.
struct Tally {
	uint64_t tried = 0, agreements = 0, differences = 0, disagreements = 0,
		 crashes = 0;
	std::map<std::string, uint64_t> by_difference;
};

// Counts a verdict. An input the tool disagrees on or crashes with is named,
// and kept in save_dir unless that is "".
void record(Tally &tally, const Verdict &v, const std::string &input,
    const std::string &name, const std::string &save_dir)
{
	tally.tried++;
	switch (v.kind) {
	case Kind::agreement:
		tally.agreements++;
		return;
	case Kind::difference:
		tally.differences++;
		tally.by_difference[v.why]++;
		return;
	case Kind::disagreement:
		tally.disagreements++;
		break;
	case Kind::crash:
		tally.crashes++;
		break;
	}
	const char *label = v.kind == Kind::crash ? "crash" : "disagreement";
	std::string saved;
	if (!save_dir.empty()) {
		mkdir(save_dir.c_str(), 0755);
		saved = save_dir + "/" + label + "-" +
		    std::to_string(tally.tried) + ".bin";
		write_file(saved, input);
	}
	printf("%s: %s: %s%s%s\n", label, name.c_str(), v.why.c_str(),
	    saved.empty() ? "" : ", saved as ", saved.c_str());
	fflush(stdout);
}

// The inputs to replay: the file at path, or the files in the directory at
// path in the order of their names, its README.md left out.
void collect(const std::string &path, std::vector<std::string> &files)
{
	DIR *d = opendir(path.c_str());
	if (d == nullptr) {
		files.push_back(path);
		return;
	}
	std::vector<std::string> names;
	while (dirent *e = readdir(d))
		if (e->d_name[0] != '.' && strcmp(e->d_name, "README.md") != 0)
			names.push_back(path + "/" + e->d_name);
	closedir(d);
	std::sort(names.begin(), names.end());
	files.insert(files.end(), names.begin(), names.end());
}

[[noreturn]] void usage()
{
	fputs("usage: imgspill_differential [--tool PATH] "
	      "[--form gzip|xz|zstd|bzip2|archive] [--seed N] [--skip N]\n"
	      "                             [--count N | --seconds N] "
	      "[--save DIR]\n"
	      "       imgspill_differential [--tool PATH] --replay "
	      "FILE_OR_DIR...\n"
	      "Without --count, runs for --seconds (600 by default).\n",
	    stderr);
	exit(2);
}

}  // namespace

int main(int argc, char *argv[])
{
	uint64_t seed = 1, count = 0, seconds = 600, skip = 0;
	// The binary under check: the one built beside this program, unless
	// --tool names another (an older build, or one with a fault planted on
	// purpose).
	std::string tool_under_check;
	std::string save_dir = "differential-findings";
	std::vector<std::string> replay;
	bool near_magic = false;
	Form form = Form::gzip;
	std::string form_name = "gzip";
	for (int i = 1; i < argc; i++) {
		const std::string a = argv[i];
		auto value = [&]() -> std::string {
			if (i + 1 >= argc)
				usage();
			return argv[++i];
		};
		if (a == "--seed")
			seed = std::stoull(value());
		else if (a == "--skip")
			skip = std::stoull(value());
		else if (a == "--count")
			count = std::stoull(value());
		else if (a == "--seconds")
			seconds = std::stoull(value());
		else if (a == "--form") {
			form_name = value();
			if (form_name == "gzip")
				form = Form::gzip;
			else if (form_name == "xz")
				form = Form::xz;
			else if (form_name == "zstd")
				form = Form::zstd;
			else if (form_name == "bzip2")
				form = Form::bzip2;
			else if (form_name == "archive")
				form = Form::archive;
			else
				usage();
		} else if (a == "--tool")
			tool_under_check = value();
		else if (a == "--save")
			save_dir = value();
		else if (a == "--near-magic")
			near_magic = true;
		else if (a == "--replay") {
			while (i + 1 < argc)
				collect(argv[++i], replay);
		} else
			usage();
	}

	struct stat st;
	TempDir dir(stat("/dev/shm", &st) == 0 ? "/dev/shm" : "");
	Tally tally;
	if (near_magic) {
		// Inputs that begin almost as a form does: in no form.
		const std::vector<std::string> inputs = near_magic_inputs();
		for (size_t n = 0; n < inputs.size(); n++)
			record(tally, check(tool_under_check, inputs[n], dir),
			    inputs[n],
			    "near-magic input " + std::to_string(n + 1), "");
	} else if (!replay.empty()) {
		for (const auto &file : replay) {
			const std::string input = read_file(file);
			record(tally, check(tool_under_check, input, dir),
			    input, file, "");
		}
	} else {
		// --skip makes a slice of a seed's inputs, so that one run can
		// be shared among several processes.
		Generator gen(seed, form);
		for (uint64_t n = 0; n < skip; n++)
			gen.next();
		// Without --count, as many as the time allows.
		const auto end = std::chrono::steady_clock::now() +
		    std::chrono::seconds(seconds);
		auto another = [&](uint64_t n) {
			if (count != 0)
				return n < count;
			return std::chrono::steady_clock::now() < end;
		};
		for (uint64_t n = 0; another(n); n++) {
			const std::string input = gen.next();
			const std::string name = form_name + " input " +
			    std::to_string(skip + n + 1) + " of seed " +
			    std::to_string(seed);
			record(tally, check(tool_under_check, input, dir),
			    input, name, save_dir);
		}
	}
	printf("inputs tried: %llu, agreements: %llu, "
	       "documented differences: %llu, disagreements: %llu, "
	       "crashes: %llu\n",
	    static_cast<unsigned long long>(tally.tried),
	    static_cast<unsigned long long>(tally.agreements),
	    static_cast<unsigned long long>(tally.differences),
	    static_cast<unsigned long long>(tally.disagreements),
	    static_cast<unsigned long long>(tally.crashes));
	for (const auto &[why, n] : tally.by_difference)
		printf("  %s: %llu\n", why.c_str(),
		    static_cast<unsigned long long>(n));
	return tally.disagreements == 0 && tally.crashes == 0 ? 0 : 1;
}
