// Naming code addresses (see zu_site_symbols.h). The object files are read
// as untrusted input: every offset is checked against the file's size, and
// a file that does not hold up gets offsets in place of names.
#include "zu_site_symbols.h"

#include "zu_dump_writer.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zu {

namespace {

// The first address of the sorted [first, last) that is not below value.
// A search of its own: the standard lower_bound, instantiated over these
// types, would be a symbol the library exports.
const uintptr_t *first_not_below(const uintptr_t *first, const uintptr_t *last, uintptr_t value)
{
	size_t count = static_cast<size_t>(last - first);
	while (count > 0)
	{
		const size_t half = count / 2;
		if (first[half] < value)
		{
			first += half + 1;
			count -= half + 1;
		}
		else
			count = half;
	}
	return first;
}

constexpr size_t kPage = 4096;
constexpr uint32_t kNoSymbol = UINT32_MAX;

size_t round_up(size_t n)
{
	return (n + kPage - 1) & ~(kPage - 1);
}

// Parses a hex number at text, stopping at the first other character.
const char *read_hex(const char *text, const char *end, uint64_t *value)
{
	uint64_t result = 0;
	for (; text < end; ++text)
	{
		const char c = *text;
		const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
		if (digit < 0)
			break;
		result = result * 16 + static_cast<uint64_t>(digit);
	}
	*value = result;
	return text;
}

const char *read_decimal(const char *text, const char *end, uint64_t *value)
{
	uint64_t result = 0;
	for (; text < end && *text >= '0' && *text <= '9'; ++text)
		result = result * 10 + static_cast<uint64_t>(*text - '0');
	*value = result;
	return text;
}

const char *skip_blanks(const char *text, const char *end)
{
	while (text < end && *text == ' ')
		++text;
	return text;
}

// One line of /proc/self/maps that maps code from a file.
struct CodeMapping
{
	uint64_t start;
	uint64_t end;
	uint64_t offset;
	uint64_t inode;
	const char *path;  // NUL-terminated in place of the line's newline
};

// "start-end perms offset dev inode path"; false for any other line, or
// one that maps no code from a file.
bool parse_mapping(char *line, char *end, CodeMapping *mapping)
{
	const char *p = read_hex(line, end, &mapping->start);
	if (p == end || *p != '-')
		return false;
	p = read_hex(p + 1, end, &mapping->end);
	if (end - p < 6 || p[3] != 'x')
		return false;
	p = skip_blanks(p + 5, end);
	p = read_hex(p, end, &mapping->offset);
	p = skip_blanks(p, end);
	while (p < end && *p != ' ')  // the device
		++p;
	p = read_decimal(skip_blanks(p, end), end, &mapping->inode);
	p = skip_blanks(p, end);
	if (p == end || *p != '/' || mapping->inode == 0)
		return false;
	*end = '\0';
	mapping->path = p;
	return true;
}

bool ends_with(const char *text, size_t length, const char *suffix, size_t suffix_length)
{
	if (length < suffix_length)
		return false;
	for (size_t i = 0; i < suffix_length; ++i)
		if (text[length - suffix_length + i] != suffix[i])
			return false;
	return true;
}

size_t length_of(const char *text)
{
	size_t length = 0;
	while (text[length] != '\0')
		++length;
	return length;
}

// An object file mapped for reading, and the parts of it that name code.
class ElfImage
{
public:
	ElfImage() = default;
	~ElfImage() { close(); }
	ElfImage(const ElfImage &) = delete;
	ElfImage &operator=(const ElfImage &) = delete;

	// False when the file cannot be read or is not the one mapped (inode).
	bool open(const char *path, uint64_t inode)
	{
		close();
		const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return false;
		struct stat status;
		if (fstat(fd, &status) != 0 || static_cast<uint64_t>(status.st_ino) != inode || status.st_size <= 0)
		{
			::close(fd);
			return false;
		}
		size_ = static_cast<size_t>(status.st_size);
		void *memory = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
		::close(fd);
		if (memory == MAP_FAILED)
			return false;
		data_ = static_cast<const unsigned char *>(memory);
		if (!read_headers())
			close();
		return data_ != nullptr;
	}

	// The object's own address of a file offset (its segments' p_vaddr).
	uint64_t address_of_offset(uint64_t offset) const
	{
		for (size_t i = 0; i < phnum_; ++i)
		{
			const Elf64_Phdr &segment = phdrs_[i];
			if (segment.p_type == PT_LOAD && segment.p_offset <= offset && offset - segment.p_offset < segment.p_filesz)
				return offset - segment.p_offset + segment.p_vaddr;
		}
		return offset;
	}

	size_t symbol_count() const { return symbol_count_; }
	// A defined function covering [value, value + size), or false.
	bool function(size_t index, uint64_t *value, uint64_t *size) const
	{
		const Elf64_Sym &symbol = symbols_[index];
		const unsigned type = ELF64_ST_TYPE(symbol.st_info);
		if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF || symbol.st_size == 0)
			return false;
		*value = symbol.st_value;
		*size = symbol.st_size;
		return true;
	}
	uint64_t value(size_t index) const { return symbols_[index].st_value; }
	bool global(size_t index) const { return ELF64_ST_BIND(symbols_[index].st_info) != STB_LOCAL; }
	// The symbol's name, or null when its offset is out of bounds.
	const char *symbol_name(size_t index, size_t *length) const
	{
		const size_t at = symbols_[index].st_name;
		if (at >= strings_size_)
			return nullptr;
		size_t n = 0;
		while (at + n < strings_size_ && strings_[at + n] != '\0')
			++n;
		*length = n;
		return n == 0 ? nullptr : strings_ + at;
	}

private:
	template <class T>
	const T *at(uint64_t offset, uint64_t count) const
	{
		if (offset > size_ || count > (size_ - offset) / sizeof(T))
			return nullptr;
		return reinterpret_cast<const T *>(data_ + offset);
	}

	bool read_headers()
	{
		const auto *header = at<Elf64_Ehdr>(0, 1);
		if (header == nullptr || header->e_ident[EI_MAG0] != ELFMAG0 || header->e_ident[EI_MAG1] != ELFMAG1
			|| header->e_ident[EI_MAG2] != ELFMAG2 || header->e_ident[EI_MAG3] != ELFMAG3
			|| header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_phentsize != sizeof(Elf64_Phdr))
			return false;
		phdrs_ = at<Elf64_Phdr>(header->e_phoff, header->e_phnum);
		if (phdrs_ == nullptr)
			return false;
		phnum_ = header->e_phnum;
		if (header->e_shentsize != sizeof(Elf64_Shdr))
			return true;
		const auto *sections = at<Elf64_Shdr>(header->e_shoff, header->e_shnum);
		if (sections == nullptr)
			return true;
		// The full table when there is one, else the dynamic one.
		for (const uint32_t wanted : {uint32_t{SHT_SYMTAB}, uint32_t{SHT_DYNSYM}})
			for (size_t i = 0; i < header->e_shnum; ++i)
			{
				const Elf64_Shdr &table = sections[i];
				if (table.sh_type != wanted || table.sh_entsize != sizeof(Elf64_Sym) || table.sh_link >= header->e_shnum)
					continue;
				const Elf64_Shdr &strings = sections[table.sh_link];
				const auto *symbols = at<Elf64_Sym>(table.sh_offset, table.sh_size / sizeof(Elf64_Sym));
				const char *text = at<char>(strings.sh_offset, strings.sh_size);
				if (symbols == nullptr || text == nullptr)
					continue;
				symbols_ = symbols;
				symbol_count_ = table.sh_size / sizeof(Elf64_Sym);
				strings_ = text;
				strings_size_ = strings.sh_size;
				return true;
			}
		return true;
	}

	void close()
	{
		if (data_ != nullptr)
			munmap(const_cast<unsigned char *>(data_), size_);
		data_ = nullptr;
		phdrs_ = nullptr;
		phnum_ = 0;
		symbols_ = nullptr;
		symbol_count_ = 0;
		strings_ = nullptr;
		strings_size_ = 0;
	}

	const unsigned char *data_ = nullptr;
	size_t size_ = 0;
	const Elf64_Phdr *phdrs_ = nullptr;
	size_t phnum_ = 0;
	const Elf64_Sym *symbols_ = nullptr;
	size_t symbol_count_ = 0;
	const char *strings_ = nullptr;
	size_t strings_size_ = 0;
};

// The whole of /proc/self/maps; false when it cannot be read.
bool read_maps(GrowingMapping &text)
{
	const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = true;
	while (true)
	{
		if (!text.reserve(64 * 1024))
		{
			ok = false;
			break;
		}
		const ssize_t got = read(fd, text.data() + text.size(), 64 * 1024);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
		{
			ok = got == 0;
			break;
		}
		text.commit(static_cast<size_t>(got));
	}
	close(fd);
	return ok;
}

// The caller has reserved the room.
void put_text(GrowingMapping &out, const char *text, size_t length)
{
	for (size_t i = 0; i < length; ++i)
		out.data()[out.size() + i] = text[i];
	out.commit(length);
}

void put_hex(GrowingMapping &out, uint64_t value)
{
	char text[18];
	put_text(out, text, format_hex(value, text));
}

}  // namespace

GrowingMapping::~GrowingMapping()
{
	if (memory_ != nullptr)
		munmap(memory_, capacity_);
}

void GrowingMapping::swap(GrowingMapping &other)
{
	std::swap(memory_, other.memory_);
	std::swap(capacity_, other.capacity_);
	std::swap(used_, other.used_);
}

bool GrowingMapping::reserve(size_t n)
{
	if (capacity_ - used_ >= n)
		return true;
	size_t wanted = capacity_ == 0 ? 64 * 1024 : capacity_;
	while (wanted - used_ < n)
		wanted *= 2;
	wanted = round_up(wanted);
	void *memory = memory_ == nullptr
		? mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
		: mremap(memory_, capacity_, wanted, MREMAP_MAYMOVE);
	if (memory == MAP_FAILED)
		return false;
	memory_ = static_cast<char *>(memory);
	capacity_ = wanted;
	return true;
}

bool SymbolNames::grow_set()
{
	const size_t capacity = set_capacity_ == 0 ? 1024 : 2 * set_capacity_;
	GrowingMapping bigger;
	if (!bigger.reserve(capacity * sizeof(uintptr_t)))
		return false;
	auto *slots = reinterpret_cast<uintptr_t *>(bigger.data());
	for (size_t i = 0; i < capacity; ++i)
		slots[i] = 0;
	const auto *old = reinterpret_cast<const uintptr_t *>(set_.data());
	for (size_t i = 0; i < set_capacity_; ++i)
		if (old[i] != 0)
		{
			size_t at = (old[i] * 0x9e3779b97f4a7c15ull >> 20) & (capacity - 1);
			while (slots[at] != 0)
				at = (at + 1) & (capacity - 1);
			slots[at] = old[i];
		}
	set_.swap(bigger);
	set_capacity_ = capacity;
	return true;
}

void SymbolNames::add(uintptr_t address)
{
	if (address == 0 || (2 * (set_count_ + 1) > set_capacity_ && !grow_set()))
		return;
	auto *slots = reinterpret_cast<uintptr_t *>(set_.data());
	size_t at = (address * 0x9e3779b97f4a7c15ull >> 20) & (set_capacity_ - 1);
	while (slots[at] != 0 && slots[at] != address)
		at = (at + 1) & (set_capacity_ - 1);
	if (slots[at] == 0)
	{
		slots[at] = address;
		++set_count_;
	}
}

uintptr_t SymbolNames::address(size_t index) const
{
	return reinterpret_cast<const uintptr_t *>(sorted_.data())[index];
}

const char *SymbolNames::name(size_t index, size_t *length) const
{
	const auto *names = reinterpret_cast<const Name *>(sorted_.data() + sorted_count_ * sizeof(uintptr_t));
	*length = names[index].length;
	return names[index].length == 0 ? nullptr : names_.data() + names[index].offset;
}

const char *SymbolNames::name_of(uintptr_t address, size_t *length) const
{
	const auto *addresses = reinterpret_cast<const uintptr_t *>(sorted_.data());
	const uintptr_t *found = first_not_below(addresses, addresses + sorted_count_, address);
	if (found == addresses + sorted_count_ || *found != address)
		return nullptr;
	return name(static_cast<size_t>(found - addresses), length);
}

void SymbolNames::resolve()
{
	// The distinct addresses, ascending, each with a Name.
	if (!sorted_.reserve(set_count_ * (sizeof(uintptr_t) + sizeof(Name))))
		return;
	auto *addresses = reinterpret_cast<uintptr_t *>(sorted_.data());
	const auto *slots = reinterpret_cast<const uintptr_t *>(set_.data());
	for (size_t i = 0; i < set_capacity_; ++i)
		if (slots[i] != 0)
			addresses[sorted_count_++] = slots[i];
	// With a comparator of this file's own: std::sort's instance for plain
	// pointers would be a symbol of the standard library's namespace, which
	// a build that does not inline it exports.
	std::sort(addresses, addresses + sorted_count_, [](uintptr_t a, uintptr_t b) { return a < b; });
	sorted_.commit(sorted_count_ * (sizeof(uintptr_t) + sizeof(Name)));
	auto *names = reinterpret_cast<Name *>(addresses + sorted_count_);
	for (size_t i = 0; i < sorted_count_; ++i)
		names[i] = Name{0, 0};
	if (sorted_count_ == 0)
		return;

	// Per address of the mapping at hand: the object's own address and the
	// best symbol found for it.
	GrowingMapping work;
	if (!work.reserve(sorted_count_ * (sizeof(uint64_t) + sizeof(uint32_t))))
		return;
	auto *object_addresses = reinterpret_cast<uint64_t *>(work.data());
	auto *best = reinterpret_cast<uint32_t *>(object_addresses + sorted_count_);

	GrowingMapping maps;
	if (!read_maps(maps))
		return;
	ElfImage image;
	const char *image_path = nullptr;
	uint64_t image_inode = 0;
	bool image_ok = false;
	char *line = maps.data();
	char *const text_end = maps.data() + maps.size();
	while (line < text_end)
	{
		char *line_end = line;
		while (line_end < text_end && *line_end != '\n')
			++line_end;
		CodeMapping mapping;
		const bool code = parse_mapping(line, line_end, &mapping);
		line = line_end + 1;
		if (!code)
			continue;
		const uintptr_t *const end_of_all = addresses + sorted_count_;
		const uintptr_t *first = first_not_below(addresses, end_of_all, mapping.start);
		const uintptr_t *last = first_not_below(first, end_of_all, mapping.end);
		if (first == last)
			continue;
		const size_t path_length = length_of(mapping.path);
		constexpr char kDeleted[] = " (deleted)";
		if (image_path == nullptr || image_inode != mapping.inode || length_of(image_path) != path_length
			|| !std::equal(image_path, image_path + path_length, mapping.path))
		{
			image_path = mapping.path;
			image_inode = mapping.inode;
			image_ok = !ends_with(mapping.path, path_length, kDeleted, sizeof kDeleted - 1)
				&& image.open(mapping.path, mapping.inode);
		}
		const size_t begin = static_cast<size_t>(first - addresses);
		const size_t count = static_cast<size_t>(last - first);
		for (size_t i = 0; i < count; ++i)
		{
			const uint64_t offset = addresses[begin + i] - mapping.start + mapping.offset;
			object_addresses[i] = image_ok ? image.address_of_offset(offset) : offset;
			best[i] = kNoSymbol;
		}
		// One pass over the symbols: each function claims the addresses it
		// covers; a global name wins over a local one at the same place.
		const bool ascending = std::is_sorted(object_addresses, object_addresses + count);
		for (size_t s = 0; image_ok && ascending && s < image.symbol_count(); ++s)
		{
			uint64_t value, size;
			if (!image.function(s, &value, &size))
				continue;
			for (const uint64_t *at = first_not_below(object_addresses, object_addresses + count, value);
				 at != object_addresses + count && *at - value < size; ++at)
			{
				uint32_t &chosen = best[at - object_addresses];
				if (chosen == kNoSymbol || (!image.global(chosen) && image.global(s)))
					chosen = static_cast<uint32_t>(s);
			}
		}
		for (size_t i = 0; i < count; ++i)
		{
			const size_t start = names_.size();
			size_t name_length = 0;
			const char *symbol = best[i] == kNoSymbol ? nullptr : image.symbol_name(best[i], &name_length);
			// The name, "+", two hex numbers, " (", the path and ")".
			if (!names_.reserve(name_length + 1 + 2 * 18 + 2 + path_length + 1))
				continue;
			if (symbol != nullptr)
			{
				put_text(names_, symbol, name_length);
				put_text(names_, "+", 1);
				put_hex(names_, object_addresses[i] - image.value(best[i]));
			}
			else
				put_hex(names_, object_addresses[i]);
			put_text(names_, " (", 2);
			put_text(names_, mapping.path, path_length);
			put_text(names_, ")", 1);
			names[begin + i] = Name{start, names_.size() - start};
		}
	}
}

}  // namespace zu
