// ZU_MALLOC_CHECK, ZU_MALLOC_DUMP, ZU_MALLOC_DUMP_FILE, ZU_MALLOC_DUMP_FORMAT,
// ZU_MALLOC_DUMP_CONTENTS, ZU_MALLOC_STATS, ZU_MALLOC_SITES and
// ZU_MALLOC_VERBOSE. Runs in
// the load constructor, before the program's main, with no allocation:
// messages are built in a buffer on the stack and written to descriptor 2.
#include "zu_options.h"

#include <sys/auxv.h>

#include <signal.h>
#include <unistd.h>

using namespace zu;

namespace {

constexpr char kPrefix[] = "ZU_MALLOC_";
constexpr char kDefaultFile[] = "zu-heap.%p.txt";

struct SignalName
{
	const char *name;
	int number;
};

// The signals that may ask for a dump: the faults (SEGV, BUS, FPE, ILL,
// TRAP, ABRT) may not, since returning from them repeats the fault or
// ends the process anyway, and KILL and STOP cannot be caught.
constexpr SignalName kSignals[] = {
	{"HUP", SIGHUP}, {"INT", SIGINT}, {"QUIT", SIGQUIT}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
	{"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"CHLD", SIGCHLD}, {"CONT", SIGCONT},
	{"TSTP", SIGTSTP}, {"TTIN", SIGTTIN}, {"TTOU", SIGTTOU}, {"URG", SIGURG}, {"XCPU", SIGXCPU},
	{"XFSZ", SIGXFSZ}, {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"WINCH", SIGWINCH}, {"IO", SIGIO},
	{"PWR", SIGPWR}, {"SYS", SIGSYS},
};

// A message of one line, cut short if it is too long.
class Message
{
public:
	Message() : out_(2, text_, sizeof text_ - 1) { out_.put("zu_malloc: "); }
	~Message()
	{
		out_.put_char('\n');
		out_.flush();
	}
	DumpWriter &out() { return out_; }

private:
	char text_[PATH_MAX + 256];
	DumpWriter out_;
};

bool starts_with(const char *text, const char *prefix)
{
	while (*prefix != '\0')
		if (*text++ != *prefix++)
			return false;
	return true;
}

bool equal(const char *a, const char *b, const char *b_end)
{
	while (b != b_end && *a == *b)
	{
		++a;
		++b;
	}
	return b == b_end && *a == '\0';
}

size_t length_of(const char *text)
{
	size_t length = 0;
	while (text[length] != '\0')
		++length;
	return length;
}

// A decimal number of at least 1 that fits in 64 bits, the whole of
// [begin, end).
bool parse_count(const char *begin, const char *end, uint64_t *value)
{
	if (begin == end)
		return false;
	uint64_t result = 0;
	for (const char *p = begin; p != end; ++p)
	{
		if (*p < '0' || *p > '9')
			return false;
		const uint64_t digit = static_cast<uint64_t>(*p - '0');
		if (result > (UINT64_MAX - digit) / 10)
			return false;
		result = result * 10 + digit;
	}
	*value = result;
	return result != 0;
}

int parse_signal(const char *begin, const char *end)
{
	if (end - begin > 3 && begin[0] == 'S' && begin[1] == 'I' && begin[2] == 'G')
		begin += 3;
	for (const SignalName &signal : kSignals)
		if (equal(signal.name, begin, end))
			return signal.number;
	uint64_t number;
	if (parse_count(begin, end, &number))
		for (const SignalName &signal : kSignals)
			if (static_cast<uint64_t>(signal.number) == number)
				return signal.number;
	return 0;
}

void warn_bad_value(const char *variable, const char *value, const char *expected)
{
	Message message;
	message.out().put_string(variable);
	message.out().put(": ignored the value '");
	message.out().put_string(value);
	message.out().put("' (expected ");
	message.out().put_string(expected);
	message.out().put(")");
}

// "exit", "signal:NAME" and "every:N", each at most once, separated by
// commas. The whole value is taken or none of it: a second signal or
// period would leave the first one without effect (a signal of the first
// name would then end the program), so it is no value.
bool parse_dump(const char *value, Options *options)
{
	Options parsed = *options;
	bool signal_given = false;
	bool every_given = false;
	const char *item = value;
	while (true)
	{
		const char *end = item;
		while (*end != '\0' && *end != ',')
			++end;
		if (equal("exit", item, end))
			parsed.dump_at_exit = true;
		else if (end - item > 7 && starts_with(item, "signal:"))
		{
			parsed.dump_signal = parse_signal(item + 7, end);
			if (parsed.dump_signal == 0 || signal_given)
				return false;
			signal_given = true;
		}
		else if (end - item > 6 && starts_with(item, "every:"))
		{
			if (!parse_count(item + 6, end, &parsed.dump_every) || every_given)
				return false;
			every_given = true;
		}
		else
			return false;
		if (*end == '\0')
			break;
		item = end + 1;
	}
	*options = parsed;
	return true;
}

// The path made absolute against the working directory at load, so a
// program that changes directory still writes where it was started.
// A value refused leaves the file in force as it was.
bool parse_file(const char *value, Options *options)
{
	const size_t length = length_of(value);
	if (length == 0)
		return false;
	char path[sizeof options->dump_file];
	size_t prefix = 0;
	if (value[0] != '/')
	{
		if (getcwd(path, sizeof path) == nullptr)
			return false;
		prefix = length_of(path);
		if (prefix > 1)
			path[prefix++] = '/';
	}
	if (prefix + length >= sizeof path)
		return false;
	for (size_t i = 0; i <= length; ++i)
		path[prefix + i] = value[i];
	for (size_t i = 0; i <= prefix + length; ++i)
		options->dump_file[i] = path[i];
	return true;
}

// 0 to SITE_FRAMES_MAX frames.
static_assert(SITE_FRAMES_MAX == 16, "the warning of parse_one names the limit");
bool parse_sites(const char *value, int *frames)
{
	uint64_t count = 0;
	if (!(value[0] == '0' && value[1] == '\0') && !parse_count(value, value + length_of(value), &count))
		return false;
	if (count > SITE_FRAMES_MAX)
		return false;
	*frames = static_cast<int>(count);
	return true;
}

bool parse_switch(const char *value, bool *flag)
{
	if (value[0] != '\0' && value[1] == '\0' && (value[0] == '0' || value[0] == '1'))
	{
		*flag = value[0] == '1';
		return true;
	}
	return false;
}

void parse_one(const char *entry, Options *options)
{
	const char *equals = entry;
	while (*equals != '\0' && *equals != '=')
		++equals;
	if (*equals != '=')
		return;
	const char *name = entry + sizeof kPrefix - 1;
	const char *value = equals + 1;
	// The variable's full name for messages, which need it NUL-terminated.
	char variable[64];
	const size_t name_length = static_cast<size_t>(equals - entry);
	const size_t shown = name_length < sizeof variable - 1 ? name_length : sizeof variable - 1;
	for (size_t i = 0; i < shown; ++i)
		variable[i] = entry[i];
	variable[shown] = '\0';

	if (equal("DUMP", name, equals))
	{
		if (!parse_dump(value, options))
			warn_bad_value(variable, value, "exit, signal:NAME or every:N, each at most once, separated by commas");
	}
	else if (equal("DUMP_FILE", name, equals))
	{
		if (!parse_file(value, options))
			warn_bad_value(variable, value, "a path of a file to write");
	}
	else if (equal("DUMP_FORMAT", name, equals))
	{
		if (equal("text", value, value + length_of(value)) || equal("json", value, value + length_of(value)))
			options->json = value[0] == 'j';
		else
			warn_bad_value(variable, value, "text or json");
	}
	else if (equal("DUMP_CONTENTS", name, equals))
	{
		const char *end = value + length_of(value);
		if (equal("allocated", value, end))
			options->contents = Contents::allocated;
		else if (equal("all", value, end))
			options->contents = Contents::all;
		else if (equal("headers", value, end))
			options->contents = Contents::headers;
		else
			warn_bad_value(variable, value, "allocated, all or headers");
	}
	else if (equal("STATS", name, equals))
	{
		if (!parse_switch(value, &options->stats))
			warn_bad_value(variable, value, "0 or 1");
	}
	else if (equal("CHECK", name, equals))
	{
		if (!parse_switch(value, &options->check))
			warn_bad_value(variable, value, "0 or 1");
	}
	else if (equal("SITES", name, equals))
	{
		if (!parse_sites(value, &options->sites))
			warn_bad_value(variable, value, "0 to 16, the frames to record per block");
	}
	else if (equal("VERBOSE", name, equals))
	{
		if (!parse_switch(value, &options->verbose))
			warn_bad_value(variable, value, "0 or 1");
	}
	else
	{
		Message message;
		message.out().put("unknown variable ");
		message.out().put_string(variable);
		message.out().put(" ignored (see zu-run --help for the ZU_MALLOC_* variables)");
	}
}

void list_options(const Options &options)
{
	Message message;
	DumpWriter &out = message.out();
	out.put("options: dump=");
	bool any = false;
	if (options.dump_at_exit)
	{
		out.put("exit");
		any = true;
	}
	if (options.dump_signal != 0)
	{
		out.put_string(any ? ",signal:" : "signal:");
		out.put_string(signal_name(options.dump_signal));
		any = true;
	}
	if (options.dump_every != 0)
	{
		out.put_string(any ? ",every:" : "every:");
		out.put_decimal(options.dump_every);
		any = true;
	}
	if (!any)
		out.put("none");
	out.put(" file=");
	out.put_string(options.dump_file);
	out.put_string(options.json ? " format=json" : " format=text");
	out.put(" contents=");
	out.put_string(options.contents == Contents::all ? "all"
		: options.contents == Contents::headers ? "headers" : "allocated");
	out.put_string(options.stats ? " stats=1" : " stats=0");
	out.put(" sites=");
	out.put_decimal(static_cast<uint64_t>(options.sites));
	out.put_string(options.check ? " check=1" : " check=0");
}

}  // namespace

namespace zu {

const char *signal_name(int signal)
{
	for (const SignalName &entry : kSignals)
		if (entry.number == signal)
			return entry.name;
	return nullptr;
}

void read_options(char *const *environment, Options *options)
{
	if (!parse_file(kDefaultFile, options))
		options->dump_file[0] = '\0';
	// A program that runs with more privileges than the one who started it
	// (set-user-ID, set-group-ID, file capabilities) gets its environment
	// from that one, who must not have it write its heap to a file of
	// their choosing, or turn its checks off: none of it is followed.
	const bool secure = getauxval(AT_SECURE) != 0;
	for (char *const *entry = environment; entry != nullptr && *entry != nullptr; ++entry)
		if (starts_with(*entry, kPrefix))
		{
			if (secure)
			{
				Message message;
				message.out().put("ZU_MALLOC_* ignored: the program runs with privileges "
					"(set-user-ID, set-group-ID or capabilities)");
				return;
			}
			parse_one(*entry, options);
		}
	if (!options->json && options->contents == Contents::headers)
	{
		Message message;
		message.out().put("ZU_MALLOC_DUMP_CONTENTS=headers needs ZU_MALLOC_DUMP_FORMAT=json: "
			"the text dump shows allocated blocks' bytes");
		options->contents = Contents::allocated;
	}
	if (options->verbose)
		list_options(*options);
}

}  // namespace zu
