// Runs a shell command and returns what it wrote to standard output.
#ifndef ZU_TESTS_RUN_COMMAND_H
#define ZU_TESTS_RUN_COMMAND_H

#include <cstdio>
#include <string>

namespace zu_test {

// status, when not null, receives pclose's status of the command.
inline std::string run_command(const std::string &command, int *status = nullptr)
{
	FILE *pipe = popen(command.c_str(), "r");
	if (pipe == nullptr)
		return "";
	std::string out;
	char chunk[65536];
	size_t got;
	while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0)
		out.append(chunk, got);
	const int code = pclose(pipe);
	if (status != nullptr)
		*status = code;
	return out;
}

}  // namespace zu_test

#endif
