// The formatter behind the dumps that run under g_mut: text goes into a
// caller's buffer and out to a descriptor once the buffer fills, so a dump
// of many megabytes makes one write per buffer and allocates nothing. The
// buffer comes from a ScratchMapping, outside the heap, so the dump never
// changes what it prints.
#ifndef ZU_DUMP_WRITER_H
#define ZU_DUMP_WRITER_H

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace zu {

// value in hexadecimal as the pointer conversion prints it: "0x", then
// lowercase digits without leading zeros, at text, which has room for 18
// bytes. Returns the length.
inline size_t format_hex_at(uint64_t value, char *text)
{
	size_t length = 0;
	text[length++] = '0';
	text[length++] = 'x';
	int shift = 60;
	while (shift > 0 && ((value >> shift) & 0xf) == 0)
		shift -= 4;
	for (; shift >= 0; shift -= 4)
		text[length++] = "0123456789abcdef"[(value >> shift) & 0xf];
	return length;
}
inline size_t format_hex(uint64_t value, char (&text)[18])
{
	return format_hex_at(value, text);
}

// An anonymous mapping that lives as long as the object.
class [[nodiscard]] ScratchMapping
{
public:
	explicit ScratchMapping(size_t length) : length_(length)
	{
		void *memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		memory_ = memory == MAP_FAILED ? nullptr : static_cast<char *>(memory);
	}
	~ScratchMapping()
	{
		if (memory_ != nullptr)
			munmap(memory_, length_);
	}
	ScratchMapping(const ScratchMapping &) = delete;
	ScratchMapping &operator=(const ScratchMapping &) = delete;
	char *data() const { return memory_; }
	size_t size() const { return length_; }

private:
	size_t length_;
	char *memory_;
};

constexpr size_t DUMP_BUFFER_SIZE = 64 * 1024;

class DumpWriter
{
public:
	// fd -1 keeps the text in the buffer: what does not fit is dropped
	// and ok() turns false.
	DumpWriter(int fd, char *buffer, size_t capacity) : fd_(fd), buffer_(buffer), capacity_(capacity) {}
	DumpWriter(const DumpWriter &) = delete;
	DumpWriter &operator=(const DumpWriter &) = delete;
	~DumpWriter()
	{
		if (fd_ >= 0)
			flush();
	}

	void put(const char *text, size_t length)
	{
		while (length > 0)
		{
			if (used_ == capacity_ && !flush())
				return;
			size_t room = capacity_ - used_;
			size_t part = length < room ? length : room;
			for (size_t i = 0; i < part; ++i)
				buffer_[used_ + i] = text[i];
			used_ += part;
			text += part;
			length -= part;
		}
	}
	template <size_t N>
	void put(const char (&text)[N]) { put(text, N - 1); }
	void put_string(const char *text)
	{
		size_t length = 0;
		while (text[length] != '\0')
			++length;
		put(text, length);
	}
	void put_char(char c)
	{
		if (used_ == capacity_ && !flush())
			return;
		buffer_[used_++] = c;
	}
	// What the p conversion prints: 0x and the digits without leading
	// zeros, (nil) for zero.
	void put_pointer(uintptr_t value)
	{
		if (value == 0)
		{
			put("(nil)");
			return;
		}
		char text[18];
		put(text, format_hex(value, text));
	}
	void put_decimal(uint64_t value)
	{
		char text[20];
		size_t length = 0;
		do
		{
			text[sizeof text - 1 - length++] = static_cast<char>('0' + value % 10);
			value /= 10;
		} while (value != 0);
		put(text + sizeof text - length, length);
	}
	// Right-aligned in width columns, spaces in front.
	void put_decimal_right(uint64_t value, size_t width)
	{
		size_t digits = 1;
		for (uint64_t rest = value / 10; rest != 0; rest /= 10)
			++digits;
		for (; digits < width; ++digits)
			put_char(' ');
		put_decimal(value);
	}
	// Exactly width digits, zeros in front (width <= 20).
	void put_decimal_width(uint64_t value, size_t width)
	{
		char text[20];
		for (size_t i = width; i > 0; --i, value /= 10)
			text[i - 1] = static_cast<char>('0' + value % 10);
		put(text, width);
	}
	// Two lowercase hex digits.
	void put_hex_byte(unsigned char byte)
	{
		if (capacity_ - used_ < 2 && !flush())
			return;
		buffer_[used_++] = kHexDigits[byte >> 4];
		buffer_[used_++] = kHexDigits[byte & 0xf];
	}
	// Room for n bytes (n <= capacity) to be written in place and then
	// committed; null when a buffer in memory is full.
	char *reserve(size_t n)
	{
		if (capacity_ - used_ < n && !flush())
			return nullptr;
		return buffer_ + used_;
	}
	void commit(size_t n) { used_ += n; }
	// Empties the buffer into the descriptor; false for a buffer in memory,
	// which cannot be emptied.
	bool flush()
	{
		if (fd_ < 0)
		{
			ok_ = false;
			return false;
		}
		size_t done = 0;
		while (done < used_ && ok_)
		{
			const ssize_t written = write(fd_, buffer_ + done, used_ - done);
			if (written < 0 && errno == EINTR)
				continue;
			if (written <= 0)
				ok_ = false;
			else
				done += static_cast<size_t>(written);
		}
		used_ = 0;
		return true;
	}
	const char *data() const { return buffer_; }
	size_t size() const { return used_; }
	// False once a write has failed; the rest of the output is dropped.
	[[nodiscard]] bool ok() const { return ok_; }

	static constexpr char kHexDigits[] = "0123456789abcdef";

private:
	int fd_;
	char *buffer_;
	size_t capacity_;
	size_t used_ = 0;
	bool ok_ = true;
};

}  // namespace zu

#endif
