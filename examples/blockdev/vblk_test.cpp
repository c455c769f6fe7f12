// SPDX-License-Identifier: BSD-2-Clause
// Tests of the block-device component against the reference kernel: data
// kept whole under load on both paths, each error, holds, the callback's
// contract, open's refusals, and close with requests in flight.

#include "vblk.h"

#include <vesk/veskuser.h>
#include <vesk/veskuser_errno.h>
#include <vesk/vkref.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host_faults.h"

namespace {

constexpr std::size_t block = 4096;
constexpr int blocks = 128;  // the test device: 512 KiB
constexpr long long device_bytes = blocks * static_cast<long long>(block);

// --- Kernel faults, kept for the tests to look at ---

std::mutex faults_mutex;
std::vector<std::string> faults;

void keep_fault(const char *entry, const char *fault)
{
	const std::lock_guard<std::mutex> g(faults_mutex);
	faults.push_back(std::string(entry) + ": " + fault);
}

std::vector<std::string> take_faults()
{
	const std::lock_guard<std::mutex> g(faults_mutex);
	return std::exchange(faults, {});
}

vkref_stats stats()
{
	vkref_stats s{};
	vkref_get_stats(&s);
	return s;
}

// --- Blocks that say what they hold ---

// CRC32C (Castagnoli, reflected).
constexpr std::array<std::uint32_t, 256> crc_table = [] {
	std::array<std::uint32_t, 256> t{};
	for (std::uint32_t i = 0; i < 256; i++) {
		std::uint32_t c = i;
		for (int k = 0; k < 8; k++)
			c = c & 1 ? (c >> 1) ^ 0x82f63b78u : c >> 1;
		t[i] = c;
	}
	return t;
}();

template <class Byte>
constexpr std::uint32_t crc32c(const Byte *p, std::size_t n)
{
	std::uint32_t c = ~0u;
	for (std::size_t i = 0; i < n; i++)
		c = crc_table[(c ^ static_cast<unsigned char>(p[i])) & 0xff] ^
		    (c >> 8);
	return ~c;
}
static_assert(crc32c("123456789", 9) == 0xe3069283u);

// A block: its number, the generation that wrote it, and the CRC32C of
// the payload that follows, so that a lost, misplaced or torn write shows.
struct header {
	std::uint32_t number, generation, crc, unused;
};
constexpr std::size_t payload = block - sizeof(header);

void fill_block(unsigned char *b, std::uint32_t number, std::uint32_t gen,
		std::mt19937 &rng)
{
	for (std::size_t i = sizeof(header); i < block; i++)
		b[i] = static_cast<unsigned char>(rng());
	const header h{number, gen, crc32c(b + sizeof(header), payload), 0};
	std::memcpy(b, &h, sizeof h);
}

// Empty if the block is whole and the expected one, else what is wrong.
std::string check_block(const unsigned char *b, std::uint32_t number,
			std::uint32_t gen)
{
	header h;
	std::memcpy(&h, b, sizeof h);
	if (h.number != number || h.generation != gen)
		return "block " + std::to_string(number) + " holds block " +
		       std::to_string(h.number) + " generation " +
		       std::to_string(h.generation) + ", not generation " +
		       std::to_string(gen);
	if (h.crc != crc32c(b + sizeof(header), payload))
		return "block " + std::to_string(number) + " is torn";
	return "";
}

// Aligned for O_DIRECT, whatever the file system asks.
struct buffer {
	std::unique_ptr<unsigned char, decltype(&std::free)> p;
	explicit buffer(std::size_t n)
	    : p(static_cast<unsigned char *>(std::aligned_alloc(block, n)),
		&std::free)
	{
	}
	unsigned char *get() const { return p.get(); }
};

// A file of `blocks` blocks, each generation 0, under $TMPDIR (or /tmp);
// removed with the object.
class scratch_file {
public:
	scratch_file()
	{
		const char *dir = std::getenv("TMPDIR");
		path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
			"/vblk-test-XXXXXX";
		const int fd = mkstemp(path_.data());
		EXPECT_GE(fd, 0) << std::strerror(errno);
		std::mt19937 rng(1);
		std::vector<unsigned char> b(block);
		for (int i = 0; i < blocks; i++) {
			fill_block(b.data(), static_cast<std::uint32_t>(i), 0, rng);
			EXPECT_EQ(pwrite(fd, b.data(), block,
					 static_cast<off_t>(i * block)),
				  static_cast<ssize_t>(block));
		}
		close(fd);
	}
	~scratch_file() { unlink(path_.c_str()); }
	scratch_file(const scratch_file &) = delete;
	scratch_file &operator=(const scratch_file &) = delete;

	const char *path() const { return path_.c_str(); }
	// Read through the host, not the device.
	std::vector<unsigned char> contents() const
	{
		std::vector<unsigned char> v(static_cast<std::size_t>(device_bytes));
		const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
		EXPECT_EQ(pread(fd, v.data(), v.size(), 0),
			  static_cast<ssize_t>(v.size()));
		close(fd);
		return v;
	}

private:
	std::string path_;
};

// The host's direct-I/O alignments for the file: of the buffer address,
// and of offset and length.
std::pair<std::size_t, std::size_t> dio_alignment(const char *path)
{
	std::size_t mem = 512, off = 512;
#ifdef STATX_DIOALIGN
	struct statx stx;
	if (statx(AT_FDCWD, path, 0, STATX_DIOALIGN, &stx) == 0 &&
	    (stx.stx_mask & STATX_DIOALIGN) != 0 && stx.stx_dio_offset_align != 0) {
		mem = stx.stx_dio_mem_align;
		off = stx.stx_dio_offset_align;
	}
#else
	(void)path;
#endif
	return {mem, off};
}

// Completions counted under the big lock, and the wait for them: the
// count is checked and the wakeup sent under it, so none is lost.
struct completions {
	int count = 0;
	void add()
	{
		vkref_lock();
		count++;
		vkref_wakeup(this);
		vkref_unlock();
	}
	void wait_for(int n)
	{
		vkref_lock();
		while (count < n)
			vkref_sleep(this, 0);
		vkref_unlock();
	}
};

// --- Fixtures ---

class Kernel : public ::testing::Test {
protected:
	static constexpr int cpus = 4;

	void SetUp() override
	{
		vkref_set_fault_handler(keep_fault);
		ASSERT_EQ(vkref_start(cpus), 0);
		take_faults();
	}
	void TearDown() override
	{
		EXPECT_EQ(take_faults(), std::vector<std::string>{});
		EXPECT_EQ(vkref_stop(), 0);
		vkref_set_fault_handler(nullptr);
	}
};

struct path_param {
	const char *name;
	int workers;
	int flags;
};
// Buffered, a device with workers has two routes: the transfer at once
// ("workers"), and handed over.
const path_param buffered_paths[] = {{"sync", 0, 0},
				     {"workers", 4, 0},
				     {"handed_over", 4, VBLK_ALWAYS_HAND_OVER}};
const path_param direct_paths[] = {{"sync_direct", 0, VBLK_DIRECT},
				   {"workers_direct", 4, VBLK_DIRECT}};

// Does the host take RWF_NOWAIT reads, or writes, on the file at path?
// (ext4 takes reads, and on some kernels refuses buffered writes.)
bool host_takes_nowait(const char *path, int op)
{
	const int fd = open(path, O_RDWR | O_CLOEXEC);
	char c = 0;
	iovec v{&c, 1};
	bool yes = preadv2(fd, &v, 1, 0, RWF_NOWAIT) == 1;
	if (op == VBLK_OP_WRITE)  // the byte it holds
		yes = yes && pwritev2(fd, &v, 1, 0, RWF_NOWAIT) == 1;
	close(fd);
	return yes;
}

// A device on a fresh file, on the path the parameter names.  Where the
// file system refuses O_DIRECT (tmpfs does), the direct cases are skipped;
// where the host refuses RWF_NOWAIT, the route of transfers at once is the
// handed-over one, and skipped.
class OnEachPath : public Kernel,
		   public ::testing::WithParamInterface<path_param> {
protected:
	scratch_file file;
	vblk *dev = nullptr;

	void SetUp() override
	{
		Kernel::SetUp();
		if (HasFatalFailure())
			return;
		const int e = vblk_open(file.path(), GetParam().flags,
					GetParam().workers, &dev);
		if (e == EINVAL && (GetParam().flags & VBLK_DIRECT) != 0)
			GTEST_SKIP() << "the file system under " << file.path()
				     << " refuses O_DIRECT";
		ASSERT_EQ(e, 0) << std::strerror(e);
		if (GetParam().workers == 0 || GetParam().flags != 0)
			return;
		if (!host_takes_nowait(file.path(), VBLK_OP_READ))
			GTEST_SKIP() << "the host refuses RWF_NOWAIT under " << file.path();
		if (host_takes_nowait(file.path(), VBLK_OP_WRITE))
			return;
		// The device finds out at its first write, which then goes to a
		// worker, as every later one: so that scripts play out the same
		// for every write, it finds out now.
		buffer b(block);
		vkref_enter();
		ASSERT_EQ(vblk_read(dev, b.get(), block, 0), 0);
		ASSERT_EQ(vblk_write(dev, b.get(), block, 0), 0);
		vkref_exit();
	}
	void TearDown() override
	{
		if (dev != nullptr) {
			EXPECT_EQ(vblk_close(dev), 0);
		}
		Kernel::TearDown();
	}
};

// gtest prints a parameter in the test list by this, not as bytes.
[[maybe_unused]] void PrintTo(const path_param &p, std::ostream *os)
{
	*os << p.name;
}

std::string param_name(const ::testing::TestParamInfo<path_param> &info)
{
	return info.param.name;
}

// The cases that script the host's transfers, which O_DIRECT would refuse
// as unaligned.
class OnEachBufferedPath : public OnEachPath {};

INSTANTIATE_TEST_SUITE_P(Buffered, OnEachPath,
			 ::testing::ValuesIn(buffered_paths), param_name);
INSTANTIATE_TEST_SUITE_P(Direct, OnEachPath,
			 ::testing::ValuesIn(direct_paths), param_name);
INSTANTIATE_TEST_SUITE_P(Buffered, OnEachBufferedPath,
			 ::testing::ValuesIn(buffered_paths), param_name);

// --- Integrity ---

TEST_P(OnEachPath, SixteenThreadsOnFourCpusLoseAndTearNothing)
{
	ASSERT_NE(dev, nullptr);
	constexpr int threads = 16, own = blocks / threads, ops = 200;
	std::vector<std::uint32_t> gen(blocks, 0);  // each thread its own
	std::vector<std::string> wrong(threads);
	host_faults_arm(nullptr, 0);  // counts the host calls, and where made
	{
		std::vector<std::jthread> pool;
		for (int t = 0; t < threads; t++)
			pool.emplace_back([&, t] {
				std::mt19937 rng(static_cast<unsigned>(t) + 100);
				buffer buf(3 * block);
				std::string &bad = wrong[static_cast<std::size_t>(t)];
				vkref_enter();
				for (int i = 0; i < ops && bad.empty(); i++) {
					// 1..3 blocks in a row, within its own.
					const int n = 1 + static_cast<int>(rng() % 3);
					const int first = t * own +
						static_cast<int>(rng() % (own - n + 1));
					const long long off = first * static_cast<long long>(block);
					const std::size_t len = static_cast<std::size_t>(n) * block;
					if (rng() % 3 != 0) {
						for (int k = 0; k < n; k++) {
							auto b = static_cast<std::size_t>(first + k);
							fill_block(buf.get() + k * block,
								   static_cast<std::uint32_t>(b),
								   ++gen[b], rng);
						}
						if (const int e = vblk_write(dev, buf.get(), len, off))
							bad = "write: " + std::to_string(e);
						continue;
					}
					if (const int e = vblk_read(dev, buf.get(), len, off)) {
						bad = "read: " + std::to_string(e);
						continue;
					}
					for (int k = 0; k < n && bad.empty(); k++) {
						auto b = static_cast<std::size_t>(first + k);
						bad = check_block(buf.get() + k * block,
								  static_cast<std::uint32_t>(b), gen[b]);
					}
				}
				if (bad.empty() && vblk_flush(dev) != 0)
					bad = "flush failed";
				vkref_exit();
			});
	}
	for (int t = 0; t < threads; t++)
		EXPECT_EQ(wrong[static_cast<std::size_t>(t)], "") << "thread " << t;
	EXPECT_EQ(host_faults_inside(), 0) << "host calls made inside";
	EXPECT_GE(host_faults_disarm(), threads * ops);

	// The whole device, through it and then through the host.
	buffer all(static_cast<std::size_t>(device_bytes));
	vkref_enter();
	EXPECT_EQ(vblk_read(dev, all.get(), static_cast<std::size_t>(device_bytes), 0), 0);
	vkref_exit();
	ASSERT_EQ(vblk_close(dev), 0);
	dev = nullptr;
	const std::vector<unsigned char> host = file.contents();
	for (int b = 0; b < blocks; b++) {
		const auto i = static_cast<std::size_t>(b);
		EXPECT_EQ(check_block(all.get() + i * block, static_cast<std::uint32_t>(b), gen[i]), "");
		EXPECT_EQ(check_block(host.data() + i * block, static_cast<std::uint32_t>(b), gen[i]), "");
	}
}

// --- Errors ---

// How a test makes one request: by its own call, or submitted.
enum class way { call, submit };

// A request made inside the kernel, either way, waited for.  done_calls
// counts the callbacks of a submit.
int request(vblk *dev, way how, int op, void *buf, std::size_t len,
	    long long off, int *done_calls = nullptr)
{
	if (how == way::call) {
		switch (op) {
		case VBLK_OP_READ:
			return vblk_read(dev, buf, len, off);
		case VBLK_OP_WRITE:
			return vblk_write(dev, buf, len, off);
		default:
			return vblk_flush(dev);
		}
	}
	completions c;
	vblk_req r{op, buf, len, off,
		   [](vblk_req *q) { static_cast<completions *>(q->ctx)->add(); },
		   &c, -1, nullptr, 0};
	if (const int e = vblk_submit(dev, &r)) {
		if (done_calls != nullptr)
			*done_calls = c.count;
		return e;
	}
	c.wait_for(1);
	if (done_calls != nullptr)
		*done_calls = c.count;
	return r.error;
}

TEST_P(OnEachPath, RefusesBadRequestsBeforeAnyIo)
{
	ASSERT_NE(dev, nullptr);
	vblk *ro = nullptr;
	ASSERT_EQ(vblk_open(file.path(), GetParam().flags | VBLK_RDONLY,
			    GetParam().workers, &ro), 0);
	const long long size = vblk_size(dev);
	ASSERT_EQ(size, device_bytes);
	buffer buf(2 * block);
	unsigned char *b = buf.get();
	const auto k = static_cast<long long>(block);
	struct bad {
		const char *what;
		vblk *dev;
		int op;
		void *buf;
		std::size_t len;
		long long off;
		int want;
		bool submit_only;
	};
	std::vector<bad> cases = {
	    {"null device", nullptr, VBLK_OP_READ, b, block, 0, VESK_EINVAL, false},
	    {"null buffer", dev, VBLK_OP_READ, nullptr, block, 0, VESK_EINVAL, false},
	    {"null buffer, write", dev, VBLK_OP_WRITE, nullptr, block, 0, VESK_EINVAL, false},
	    {"negative offset", dev, VBLK_OP_READ, b, block, -k, VESK_EINVAL, false},
	    {"starts at the end", dev, VBLK_OP_READ, b, block, size, VESK_EINVAL, false},
	    {"ends past the end", dev, VBLK_OP_WRITE, b, 2 * block, size - k, VESK_EINVAL, false},
	    {"off + len overflows", dev, VBLK_OP_READ, b, block, LLONG_MAX - k + 1, VESK_EINVAL, false},
	    {"longer than the device", dev, VBLK_OP_READ, b, SIZE_MAX, 0, VESK_EINVAL, false},
	    {"write, read-only", ro, VBLK_OP_WRITE, b, block, 0, VESK_EROFS, false},
	    {"flush, read-only", ro, VBLK_OP_FLUSH, nullptr, 0, 0, VESK_EROFS, false},
	    {"unknown op", dev, 7, b, block, 0, VESK_EINVAL, true},
	};
	if (GetParam().flags & VBLK_DIRECT) {
		const auto [mem, off] = dio_alignment(file.path());
		ASSERT_GT(mem, 1u);
		cases.push_back({"buffer off its alignment", dev, VBLK_OP_READ,
				 b + mem / 2, block, 0, VESK_EINVAL, false});
		cases.push_back({"length off its alignment", dev, VBLK_OP_WRITE,
				 b, block + off / 2, 0, VESK_EINVAL, false});
		cases.push_back({"offset off its alignment", dev, VBLK_OP_READ, b,
				 block, static_cast<long long>(off / 2), VESK_EINVAL, false});
	}
	const std::vector<unsigned char> before = file.contents();
	for (const bad &c : cases)
		for (const way how : {way::call, way::submit}) {
			if (c.submit_only && how == way::call)
				continue;
			SCOPED_TRACE(std::string(c.what) +
				     (how == way::call ? ", called" : ", submitted"));
			std::memset(b, 0x5a, 2 * block);
			int done_calls = -1;
			host_faults_arm(nullptr, 0);
			vkref_enter();
			EXPECT_EQ(request(c.dev, how, c.op, c.buf, c.len, c.off,
					  &done_calls), c.want);
			vkref_exit();
			EXPECT_EQ(host_faults_disarm(), 0) << "host calls made";
			EXPECT_TRUE(std::all_of(b, b + 2 * block,
						[](unsigned char x) { return x == 0x5a; }));
			if (how == way::submit) {
				EXPECT_EQ(done_calls, 0) << "done called";
			}
		}
	// Outside the kernel, a clear error too.
	host_faults_arm(nullptr, 0);
	EXPECT_EQ(vblk_read(dev, b, block, 0), VESK_EPERM);
	EXPECT_EQ(vblk_flush(dev), VESK_EPERM);
	EXPECT_EQ(host_faults_disarm(), 0);
	EXPECT_EQ(file.contents(), before);
	EXPECT_EQ(vblk_close(ro), 0);
}

// Fills buf with fresh bytes, and returns them, to write or to be read over.
std::vector<unsigned char> scramble(const buffer &buf, std::size_t len, std::mt19937 &rng)
{
	for (std::size_t i = 0; i < len; i++)
		buf.get()[i] = static_cast<unsigned char>(rng());
	return {buf.get(), buf.get() + len};
}

// Did the transfer land: the file's bytes at off are what a read put in
// buf, or what a write took from mine?
bool landed(const scratch_file &file, int op, long long off, const buffer &buf,
	    const std::vector<unsigned char> &mine)
{
	const std::vector<unsigned char> host = file.contents();
	const auto at = host.begin() + off;
	return std::equal(at, at + static_cast<long>(mine.size()),
			  op == VBLK_OP_READ ? buf.get() : mine.data());
}

// What the host does, and what the device must make of it.
struct host_case {
	const char *what;
	int op;
	std::vector<host_action> script;
	int want;
};

TEST_P(OnEachBufferedPath, ContinuesShortTransfersRetriesEintrAndTranslates)
{
	ASSERT_NE(dev, nullptr);
	const host_case cases[] = {
	    {"short reads go on", VBLK_OP_READ,
	     {{HOST_AT_MOST, 1000}, {HOST_AT_MOST, 1000}, {HOST_AT_MOST, 1}}, 0},
	    {"short writes go on", VBLK_OP_WRITE,
	     {{HOST_AT_MOST, 1}, {HOST_AT_MOST, 4000}}, 0},
	    {"EINTR is retried", VBLK_OP_READ,
	     {{HOST_FAIL, EINTR}, {HOST_AT_MOST, 10}, {HOST_FAIL, EINTR}}, 0},
	    {"EINTR is retried, write", VBLK_OP_WRITE, {{HOST_FAIL, EINTR}}, 0},
	    {"EINTR is retried, flush", VBLK_OP_FLUSH, {{HOST_FAIL, EINTR}}, 0},
	    {"a retry without progress", VBLK_OP_READ,
	     {{HOST_AT_MOST, 1000}, {HOST_NOTHING, 0}}, VESK_EIO},
	    {"no progress at all", VBLK_OP_WRITE, {{HOST_NOTHING, 0}}, VESK_EIO},
	    {"an error after progress", VBLK_OP_WRITE,
	     {{HOST_AT_MOST, 2048}, {HOST_FAIL, ENOSPC}}, VESK_ENOSPC},
	    {"a read's error", VBLK_OP_READ, {{HOST_FAIL, ENXIO}}, VESK_ENXIO},
	    {"a flush's error", VBLK_OP_FLUSH, {{HOST_FAIL, EDQUOT}}, VESK_EDQUOT},
	};
	constexpr long long off = 3 * static_cast<long long>(block);
	constexpr std::size_t len = 2 * block;
	std::mt19937 rng(7);
	buffer buf(len);
	for (const host_case &c : cases)
		for (const way how : {way::call, way::submit}) {
			SCOPED_TRACE(std::string(c.what) +
				     (how == way::call ? ", called" : ", submitted"));
			const std::vector<unsigned char> mine = scramble(buf, len, rng);
			host_faults_arm(c.script.data(), static_cast<int>(c.script.size()));
			vkref_enter();
			EXPECT_EQ(request(dev, how, c.op, buf.get(), len, off), c.want);
			vkref_exit();
			// Done: every scripted call and one that went through; failed:
			// the script, and not a call more.
			EXPECT_EQ(host_faults_inside(), 0) << "host calls made inside";
			const int calls = host_faults_disarm();
			EXPECT_EQ(calls, static_cast<int>(c.script.size()) + (c.want == 0));
			if (c.want == 0 && c.op != VBLK_OP_FLUSH) {
				EXPECT_TRUE(landed(file, c.op, off, buf, mine));
			}
		}
}

TEST_P(OnEachPath, AFileThatShrankUnderTheDeviceGivesEio)
{
	ASSERT_NE(dev, nullptr);
	ASSERT_EQ(truncate(file.path(), 3 * static_cast<off_t>(block)), 0);
	buffer buf(2 * block);
	const auto k = static_cast<long long>(block);
	vkref_enter();
	EXPECT_EQ(vblk_read(dev, buf.get(), 2 * block, 2 * k), VESK_EIO)
	    << "one block, then nothing";
	EXPECT_EQ(vblk_read(dev, buf.get(), block, 5 * k), VESK_EIO)
	    << "nothing at all";
	EXPECT_EQ(vblk_read(dev, buf.get(), block, 2 * k), 0) << "still there";
	vkref_exit();
}

// --- Holds, inside, and the callback ---

TEST_P(OnEachPath, EveryCallReturnsInsideWithTheHoldsItCameWith)
{
	ASSERT_NE(dev, nullptr);
	buffer buf(block);
	const struct {
		const char *what;
		way how;
		int op;
		long long off;
		int want;
	} calls[] = {
	    {"read", way::call, VBLK_OP_READ, 0, 0},
	    {"write", way::call, VBLK_OP_WRITE, 0, 0},
	    {"flush", way::call, VBLK_OP_FLUSH, 0, 0},
	    {"submitted read", way::submit, VBLK_OP_READ, 0, 0},
	    {"refused read", way::call, VBLK_OP_READ, device_bytes, VESK_EINVAL},
	    {"refused submit", way::submit, VBLK_OP_READ, device_bytes, VESK_EINVAL},
	};
	vkref_enter();
	for (const int holds : {0, 1, 3}) {
		for (int i = 0; i < holds; i++)
			vkref_lock();
		for (const auto &c : calls) {
			SCOPED_TRACE(std::string(c.what) + " with " +
				     std::to_string(holds) + " hold(s)");
			EXPECT_EQ(request(dev, c.how, c.op, buf.get(), block, c.off), c.want);
			EXPECT_EQ(vkref_inside(), 1);
			EXPECT_EQ(vkref_lock_holds(), holds);
		}
		for (int i = 0; i < holds; i++)
			vkref_unlock();
	}
	vkref_exit();
}

// What a callback saw.
struct seen {
	std::thread::id thread;
	int inside, holds;
	struct lwp *lwp;
};

struct recorder {
	std::mutex m;
	std::vector<seen> calls;
	completions done;

	void record()
	{
		{
			const std::lock_guard<std::mutex> g(m);
			calls.push_back({std::this_thread::get_id(), vkref_inside(),
					 vkref_lock_holds(),
					 vkref_hyperup()->hyp_lwproc_curlwp()});
		}
		done.add();
	}
	static void callback(vblk_req *r) { static_cast<recorder *>(r->ctx)->record(); }
};

TEST_F(Kernel, WorkersCompleteOnTheirOwnThreadsWithTheirOwnLwps)
{
	constexpr int workers = 3, requests = 48;
	scratch_file file;
	vblk *dev = nullptr;
	ASSERT_EQ(vblk_open(file.path(), VBLK_ALWAYS_HAND_OVER, workers, &dev), 0);
	EXPECT_EQ(stats().lwps_alive, workers) << "each took one as it started";
	recorder rec;
	buffer buf(requests * block);
	std::vector<vblk_req> reqs(requests);
	vkref_enter();
	vkref_lock();  // not passed on to the callbacks
	for (int i = 0; i < requests; i++) {
		const auto u = static_cast<std::size_t>(i);
		reqs[u] = {VBLK_OP_READ, buf.get() + u * block, block,
			   i * static_cast<long long>(block), recorder::callback,
			   &rec, -1, nullptr, 0};
		ASSERT_EQ(vblk_submit(dev, &reqs[u]), 0);
	}
	rec.done.wait_for(requests);
	vkref_unlock();
	vkref_exit();
	std::map<std::thread::id, struct lwp *> lwp_of;
	std::set<struct lwp *> lwps;
	for (const seen &s : rec.calls) {
		EXPECT_NE(s.thread, std::this_thread::get_id());
		EXPECT_EQ(s.inside, 1);
		EXPECT_EQ(s.holds, 0);
		EXPECT_NE(s.lwp, nullptr);
		EXPECT_EQ(lwp_of.emplace(s.thread, s.lwp).first->second, s.lwp)
		    << "a worker keeps its lwp";
		lwps.insert(s.lwp);
	}
	EXPECT_EQ(lwps.size(), lwp_of.size()) << "no two workers share one";
	EXPECT_LE(lwps.size(), static_cast<std::size_t>(workers));
	for (int i = 0; i < requests; i++) {
		const auto u = static_cast<std::size_t>(i);
		EXPECT_EQ(reqs[u].error, 0);
		EXPECT_EQ(check_block(buf.get() + u * block, static_cast<std::uint32_t>(i), 0), "");
	}
	EXPECT_EQ(vblk_close(dev), 0);
	EXPECT_EQ(stats().lwps_alive, 0) << "each released its own";
}

// A request that completed at once, and the one its callback submits.
struct nested {
	vblk *dev;
	recorder *rec;
	vblk_req again;
	static void callback(vblk_req *r)
	{
		auto &n = *static_cast<nested *>(r->ctx);
		n.rec->record();
		n.again.ctx = n.rec;
		EXPECT_EQ(vblk_submit(n.dev, &n.again), 0);
	}
};

TEST_F(Kernel, DoneOfATransferAtOnceRunsOnTheCallerAndWhatItSubmitsOnAWorker)
{
	scratch_file file;
	if (!host_takes_nowait(file.path(), VBLK_OP_READ))
		GTEST_SKIP() << "the host refuses RWF_NOWAIT under " << file.path();
	for (const int workers : {0, 2}) {
		SCOPED_TRACE(std::to_string(workers) + " workers");
		vblk *dev = nullptr;
		ASSERT_EQ(vblk_open(file.path(), 0, workers, &dev), 0);
		recorder rec;
		buffer buf(2 * block);
		nested n{dev, &rec,
			 {VBLK_OP_READ, buf.get() + block, block, block,
			  recorder::callback, nullptr, -1, nullptr, 0}};
		vblk_req r{VBLK_OP_READ, buf.get(), block, 0, nested::callback, &n,
			   -1, nullptr, 0};
		host_faults_arm(nullptr, 0);
		vkref_enter();
		vkref_lock();
		vkref_lock();
		ASSERT_EQ(vblk_submit(dev, &r), 0);
		{
			const std::lock_guard<std::mutex> g(rec.m);
			ASSERT_GE(rec.calls.size(), 1u) << "done before submit returned";
			EXPECT_EQ(rec.calls[0].thread, std::this_thread::get_id());
			EXPECT_EQ(rec.calls[0].inside, 1);
			EXPECT_EQ(rec.calls[0].holds, 2);
		}
		rec.done.wait_for(2);
		vkref_unlock();
		vkref_unlock();
		vkref_exit();
		EXPECT_EQ(host_faults_at_once(), workers > 0 ? 1 : 0);
		host_faults_disarm();
		EXPECT_EQ(r.error, 0);
		EXPECT_EQ(n.again.error, 0);
		EXPECT_EQ(check_block(buf.get(), 0, 0), "");
		EXPECT_EQ(check_block(buf.get() + block, 1, 0), "");
		// Without workers the second nests on the caller; with them it
		// goes to a worker, so nothing nests.
		ASSERT_EQ(rec.calls.size(), 2u);
		EXPECT_EQ(rec.calls[1].thread == std::this_thread::get_id(), workers == 0);
		EXPECT_EQ(rec.calls[1].holds, workers == 0 ? 2 : 0);
		EXPECT_EQ(vblk_close(dev), 0);
	}
}

// What would block, or the rest of a short transfer, goes to a worker:
// the interposer says EAGAIN, as the host does for pages not in memory.
TEST_F(Kernel, WhatWouldBlockCompletesOnAWorkerWithTheRightData)
{
	scratch_file file;
	if (!host_takes_nowait(file.path(), VBLK_OP_READ))
		GTEST_SKIP() << "the host refuses RWF_NOWAIT under " << file.path();
	const bool writes = host_takes_nowait(file.path(), VBLK_OP_WRITE);
	vblk *dev = nullptr;
	ASSERT_EQ(vblk_open(file.path(), 0, 2, &dev), 0);
	const struct {
		const char *what;
		int op;
		std::vector<host_action> script;
	} cases[] = {
	    {"a read would block", VBLK_OP_READ, {{HOST_FAIL, EAGAIN}}},
	    {"a read is short", VBLK_OP_READ, {{HOST_AT_MOST, 1000}}},
	    {"a read is short, then interrupted", VBLK_OP_READ,
	     {{HOST_AT_MOST, 5000}, {HOST_FAIL, EINTR}}},
	    {"a write would block", VBLK_OP_WRITE, {{HOST_FAIL, EAGAIN}}},
	    {"a write is short", VBLK_OP_WRITE, {{HOST_AT_MOST, 4097}}},
	};
	constexpr long long off = 5 * static_cast<long long>(block);
	constexpr std::size_t len = 3 * block;
	std::mt19937 rng(11);
	buffer buf(len);
	for (const auto &c : cases)
		for (const way how : {way::call, way::submit}) {
			if (c.op == VBLK_OP_WRITE && !writes)
				continue;  // every write goes to a worker there
			SCOPED_TRACE(std::string(c.what) +
				     (how == way::call ? ", called" : ", submitted"));
			const std::vector<unsigned char> mine = scramble(buf, len, rng);
			recorder rec;
			vblk_req r{c.op, buf.get(), len, off, recorder::callback, &rec,
				   -1, nullptr, 0};
			host_faults_arm(c.script.data(), static_cast<int>(c.script.size()));
			vkref_enter();
			if (how == way::call) {
				EXPECT_EQ(c.op == VBLK_OP_READ ? vblk_read(dev, buf.get(), len, off)
							       : vblk_write(dev, buf.get(), len, off),
					  0);
			} else {
				ASSERT_EQ(vblk_submit(dev, &r), 0);
				rec.done.wait_for(1);
				EXPECT_EQ(r.error, 0);
				ASSERT_EQ(rec.calls.size(), 1u);
				EXPECT_NE(rec.calls[0].thread, std::this_thread::get_id())
				    << "completed on the caller";
				EXPECT_NE(rec.calls[0].lwp, nullptr);
			}
			vkref_exit();
			EXPECT_EQ(host_faults_at_once(), 1) << "tried at once, once";
			EXPECT_EQ(host_faults_inside(), 0) << "host calls made inside";
			EXPECT_EQ(host_faults_disarm(), static_cast<int>(c.script.size()) + 1)
			    << "the rest in one call";
			EXPECT_TRUE(landed(file, c.op, off, buf, mine));
		}
	EXPECT_EQ(vblk_close(dev), 0);
}

// Pages evicted from the host's cache: each read is tried at once, and
// those that miss are read on a worker.
TEST_F(Kernel, EvictedPagesAreReadOnAWorker)
{
	scratch_file file;
	if (!host_takes_nowait(file.path(), VBLK_OP_READ))
		GTEST_SKIP() << "the host refuses RWF_NOWAIT under " << file.path();
	const int fd = open(file.path(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(fdatasync(fd), 0);  // clean pages, which it may drop
	ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
	close(fd);
	vblk *dev = nullptr;
	ASSERT_EQ(vblk_open(file.path(), 0, 2, &dev), 0);
	recorder rec;
	buffer buf(static_cast<std::size_t>(device_bytes));
	std::vector<vblk_req> reqs(blocks);
	host_faults_arm(nullptr, 0);
	vkref_enter();
	for (int i = 0; i < blocks; i++) {
		const auto u = static_cast<std::size_t>(i);
		reqs[u] = {VBLK_OP_READ, buf.get() + u * block, block,
			   i * static_cast<long long>(block), recorder::callback, &rec,
			   -1, nullptr, 0};
		ASSERT_EQ(vblk_submit(dev, &reqs[u]), 0);
		rec.done.wait_for(i + 1);
	}
	vkref_exit();
	EXPECT_EQ(host_faults_at_once(), blocks);
	EXPECT_GT(host_faults_disarm(), blocks) << "no read missed";
	long on_workers = 0;
	for (const seen &s : rec.calls)
		on_workers += s.thread != std::this_thread::get_id();
	EXPECT_GT(on_workers, 0);
	for (int i = 0; i < blocks; i++) {
		const auto u = static_cast<std::size_t>(i);
		EXPECT_EQ(reqs[u].error, 0);
		EXPECT_EQ(check_block(buf.get() + u * block, static_cast<std::uint32_t>(i), 0), "");
	}
	EXPECT_EQ(vblk_close(dev), 0);
}

// A request that submits itself again from its callback until `other`
// has completed, or `cap` rounds: the worker's own next must not keep
// what waits in the queue waiting.
struct hog {
	vblk *dev;
	std::atomic<int> rounds{0};
	std::atomic<bool> other_done{false};
	int cap;
	completions *finished;
	vblk_req req;

	static void callback(vblk_req *r)
	{
		auto &h = *static_cast<hog *>(r->ctx);
		const int n = h.rounds.fetch_add(1) + 1;
		if (r->error == 0 && !h.other_done.load() && n < h.cap &&
		    vblk_submit(h.dev, r) == 0)
			return;
		h.finished->add();
	}
};

TEST_F(Kernel, AQueuedRequestGoesBeforeOneACallbackSubmitsAgain)
{
	scratch_file file;
	vblk *dev = nullptr;
	ASSERT_EQ(vblk_open(file.path(), VBLK_ALWAYS_HAND_OVER, 1, &dev), 0);
	completions finished;
	buffer buf(2 * block);
	hog a{dev, {}, {}, 20000, &finished,
	      {VBLK_OP_READ, buf.get(), block, 0, hog::callback, nullptr, -1, nullptr, 0}};
	a.req.ctx = &a;
	struct other {
		hog *a;
		int rounds_then;
		completions *finished;
	} b_ctx{&a, -1, &finished};
	vblk_req b{VBLK_OP_READ, buf.get() + block, block, block,
		   [](vblk_req *r) {
			   auto &o = *static_cast<other *>(r->ctx);
			   o.rounds_then = o.a->rounds.load();
			   o.a->other_done.store(true);
			   o.finished->add();
		   },
		   &b_ctx, -1, nullptr, 0};
	vkref_enter();
	ASSERT_EQ(vblk_submit(dev, &a.req), 0);
	// The one worker is busy with the chain from now on.
	while (a.rounds.load() == 0)
		std::this_thread::yield();
	ASSERT_EQ(vblk_submit(dev, &b), 0);
	// From here on the round in flight, and then b.
	const int rounds_queued = a.rounds.load();
	finished.wait_for(2);
	vkref_exit();
	EXPECT_EQ(b.error, 0);
	EXPECT_LE(b_ctx.rounds_then, rounds_queued + 1)
	    << "the chain ran on while the other waited";
	EXPECT_EQ(vblk_close(dev), 0);
}

// --- Close ---

// A request that submits itself again from its callback until its
// rounds are used up: close must wait for the last round.
struct chain {
	vblk *dev;
	int rounds_left;
	std::atomic<int> *finished;
	vblk_req req;

	static void callback(vblk_req *r)
	{
		auto &c = *static_cast<chain *>(r->ctx);
		if (r->error == 0 && --c.rounds_left > 0 && vblk_submit(c.dev, r) == 0)
			return;
		c.finished->fetch_add(1);
	}
};

// Start `chains` chains on `workers` workers and close at once, while
// most rounds are still to go.
void close_during_chains(int workers, int chains)
{
	constexpr int rounds = 50;
	scratch_file file;
	vblk *dev = nullptr;
	ASSERT_EQ(vblk_open(file.path(), 0, workers, &dev), 0);
	std::atomic<int> finished{0};
	buffer buf(static_cast<std::size_t>(chains) * block);
	std::vector<chain> all(static_cast<std::size_t>(chains));
	vkref_enter();
	for (int i = 0; i < chains; i++) {
		const auto u = static_cast<std::size_t>(i);
		all[u] = {dev, rounds, &finished,
			  {i % 2 ? VBLK_OP_WRITE : VBLK_OP_READ, buf.get() + u * block,
			   block, i * static_cast<long long>(block), chain::callback,
			   &all[u], -1, nullptr, 0}};
		ASSERT_EQ(vblk_submit(dev, &all[u].req), 0);
	}
	vkref_exit();
	EXPECT_EQ(vblk_close(dev), 0);
	EXPECT_EQ(finished.load(), chains);
	for (const chain &c : all) {
		EXPECT_EQ(c.rounds_left, 0);
		EXPECT_EQ(c.req.error, 0);
	}
	EXPECT_EQ(stats().lwps_alive, 0);
}

TEST_F(Kernel, CloseWaitsForRequestsInFlightAndThoseTheySubmit)
{
	close_during_chains(4, 8);  // every worker busy, and some queued
}

TEST_F(Kernel, CloseStopsParkedWorkersWhileOthersAreBusy)
{
	close_during_chains(8, 2);  // six parked throughout
}

// --- Open ---

// Descriptors and threads of this process now.
std::pair<long, long> fds_and_threads()
{
	namespace fs = std::filesystem;
	auto count = [](const char *dir) {
		return std::distance(fs::directory_iterator(dir), fs::directory_iterator{});
	};
	return {count("/proc/self/fd"), count("/proc/self/task")};
}

// Nothing more open or running than `before`.  A joined thread's task
// may stay in /proc a while after the join (so under an emulator), so the
// counts get seconds to come down, and fewer threads than before is fine.
testing::AssertionResult back_to(std::pair<long, long> before)
{
	auto now = fds_and_threads();
	const auto back = [&] {
		return now.first == before.first && now.second <= before.second;
	};
	for (int i = 0; i < 500 && !back(); i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		now = fds_and_threads();
	}
	if (back())
		return testing::AssertionSuccess();
	return testing::AssertionFailure()
	       << now.first << " descriptors and " << now.second << " threads, against "
	       << before.first << " and " << before.second << " before";
}

TEST_F(Kernel, OpenRefusesWithTheHostsErrorAndLeavesNothingBehind)
{
	scratch_file file;
	const std::string dir = std::filesystem::path(file.path()).parent_path();
	const std::string fifo = std::string(file.path()) + ".fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	const std::string missing = std::string(file.path()) + ".missing";
	const std::string under_file = std::string(file.path()) + "/x";
	const struct {
		const char *what;
		const char *path;
		int flags, workers, want;
	} cases[] = {
	    {"unknown flag", file.path(), 0x8, 0, EINVAL},
	    {"negative workers", file.path(), 0, -1, EINVAL},
	    {"too many workers", file.path(), 0, VBLK_MAX_WORKERS + 1, EINVAL},
	    {"a directory", dir.c_str(), 0, 2, EINVAL},
	    {"a directory, read-only", dir.c_str(), VBLK_RDONLY, 0, EINVAL},
	    {"a character device", "/dev/null", 0, 0, EINVAL},
	    {"a FIFO, which open would wait on", fifo.c_str(), VBLK_RDONLY, 0, EINVAL},
	    {"no such file", missing.c_str(), 0, 2, ENOENT},
	    {"a file as a directory", under_file.c_str(), 0, 0, ENOTDIR},
	    {"null path", nullptr, 0, 0, EINVAL},
	};
	// A first device with a worker, so that a sanitizer's own thread,
	// started with the first thread made, is there before the count.
	vblk *first = nullptr;
	ASSERT_EQ(vblk_open(file.path(), 0, 1, &first), 0);
	EXPECT_EQ(vblk_close(first), 0);
	const auto before = fds_and_threads();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		int mark;
		vblk *const untouched = reinterpret_cast<vblk *>(&mark);
		vblk *out = untouched;
		EXPECT_EQ(vblk_open(c.path, c.flags, c.workers, &out), c.want);
		EXPECT_EQ(out, untouched);
		EXPECT_TRUE(back_to(before));
		EXPECT_EQ(stats().lwps_alive, 0);
	}
	EXPECT_EQ(vblk_open(file.path(), 0, 0, nullptr), EINVAL);
	EXPECT_EQ(vblk_close(nullptr), EINVAL);
	EXPECT_EQ(vblk_size(nullptr), -1);
	unlink(fifo.c_str());

	for (const int workers : {0, 1, VBLK_MAX_WORKERS}) {
		SCOPED_TRACE(std::to_string(workers) + " workers");
		vblk *dev = nullptr;
		ASSERT_EQ(vblk_open(file.path(), VBLK_RDONLY, workers, &dev), 0);
		EXPECT_EQ(vblk_size(dev), device_bytes);
		EXPECT_EQ(vblk_close(dev), 0);
		EXPECT_TRUE(back_to(before)) << "all closed and joined";
	}
}

// The kernel's table with hyp_lwproc_newlwp refusing, as when memory has
// run out: installed in front for the object's life.
int refuse_lwp(pid_t) { return VESK_ENOMEM; }
std::mutex check_reports_mutex;
std::vector<std::string> check_reports;

class lwps_refused {
public:
	lwps_refused() : table_(*vkref_hyperup())
	{
		table_.hyp_lwproc_newlwp = refuse_lwp;
		// Checked mode reports each refusal; kept, not fatal.
		previous_ = veskuser_check_set_handler([](const char *call, const char *fault) {
			const std::lock_guard<std::mutex> g(check_reports_mutex);
			check_reports.push_back(std::string(call) + ": " + fault);
		});
		EXPECT_EQ(veskuser_init(VESKUSER_VERSION, &table_), 0);
	}
	~lwps_refused()
	{
		EXPECT_EQ(veskuser_init(VESKUSER_VERSION, vkref_hyperup()), 0);
		veskuser_check_set_handler(previous_);
	}
	lwps_refused(const lwps_refused &) = delete;
	lwps_refused &operator=(const lwps_refused &) = delete;

private:
	veskuser_hyperup table_;
	veskuser_check_handler previous_;
};

TEST_F(Kernel, OpenFailsWithEnomemWhenAWorkerGetsNoLwp)
{
	scratch_file file;
	vblk *first = nullptr;  // the sanitizers' threads, before the count
	ASSERT_EQ(vblk_open(file.path(), 0, 1, &first), 0);
	EXPECT_EQ(vblk_close(first), 0);
	const auto before = fds_and_threads();
	{
		const lwps_refused refused;
		int mark;
		vblk *const untouched = reinterpret_cast<vblk *>(&mark);
		vblk *out = untouched;
		EXPECT_EQ(vblk_open(file.path(), 0, 3, &out), ENOMEM);
		EXPECT_EQ(out, untouched);
	}
	EXPECT_TRUE(back_to(before));
	EXPECT_EQ(stats().lwps_alive, 0);
	const std::lock_guard<std::mutex> g(check_reports_mutex);
	EXPECT_EQ(check_reports.empty(), !veskuser_check_active());
	for (const std::string &r : check_reports)
		EXPECT_NE(r.find("refused the new lwp"), std::string::npos) << r;
	check_reports.clear();
}

TEST_F(Kernel, OpenThatRunsOutOfDescriptorsClosesThoseItOpened)
{
	scratch_file file;
	const auto before = fds_and_threads();
	struct rlimit old;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
	// Room for three more descriptors, where the device wants eight.
	struct rlimit low = old;
	low.rlim_cur = static_cast<rlim_t>(before.first) + 3;
	ASSERT_LT(low.rlim_cur, old.rlim_cur);
	for (const int workers : {0, 8}) {
		SCOPED_TRACE(std::to_string(workers) + " workers");
		vblk *dev = nullptr;
		ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
		const int e = vblk_open(file.path(), 0, workers, &dev);
		ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);  // to count them
		if (workers == 0 && e == 0) {  // fewer than four host CPUs
			EXPECT_EQ(vblk_close(dev), 0);
			continue;
		}
		EXPECT_EQ(e, EMFILE);
		EXPECT_TRUE(back_to(before));
	}
	EXPECT_EQ(stats().lwps_alive, 0);
}

TEST(CheckedMode, IsOnWhenTheEnvironmentAsks)
{
	ASSERT_EQ(vkref_start(1), 0);
	const char *v = std::getenv("VESKUSER_CHECK");
	EXPECT_EQ(veskuser_check_active(), v != nullptr && std::strcmp(v, "1") == 0);
	EXPECT_EQ(vkref_stop(), 0);
}

}  // namespace
