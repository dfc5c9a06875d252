#include "capture.h"

#include "testsupport.h"

#include <algorithm>

#include "platform/scoped.h"

namespace testsupport {
namespace {

// CRC-32 with the register inverted before and after. The two inversions cancel between calls, so
// passing one result as `crc` continues the sum over the next bytes. The nine characters 123456789
// give 0xCBF43926.
uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      // One step per bit of n: the low bit is shifted out, and when it was 1 the polynomial is
      // mixed in.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
    ready = true;
  }
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// The checksum that ends a zlib stream: `a` is 1 plus the sum of the bytes, `b` the sum of all
// values of `a`. Both stay below 65521, so each fits its 16-bit half. A single byte 5 gives a = 6
// and b = 6, so 0x00060006.
uint32_t Adler32(const std::vector<uint8_t>& data) {
  uint32_t a = 1, b = 0;
  for (uint8_t byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

void PutBigEndian(std::vector<uint8_t>* out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

// The length counts the data alone, while the CRC covers type and data; that is why `start` is
// taken after the length has been written.
void PutChunk(std::vector<uint8_t>* png, const char* type, const std::vector<uint8_t>& data) {
  PutBigEndian(png, static_cast<uint32_t>(data.size()));
  const size_t start = png->size();
  png->insert(png->end(), type, type + 4);
  png->insert(png->end(), data.begin(), data.end());
  PutBigEndian(png, Crc32(png->data() + start, png->size() - start));
}

}  // namespace

// With width 6, left 2 and the colour at 2 and 3, x stops at 4, the loop checks 0, 1, 4 and 5 for
// black, and the result is 3. No run at left 0 gives -1, so a stray pixel needs the separate value
// -2.
int RunEnd(const Bitmap& shot, int y, int left, Rgb color) {
  int x = left;
  while (x < shot.width && shot.At(x, y) == color) ++x;
  for (int rest = 0; rest < shot.width; ++rest) {
    if ((rest < left || rest >= x) && !shot.At(rest, y).IsBlack()) return -2;
  }
  return x - 1;
}

Bitmap CaptureWindow(HWND window) {
  Bitmap bitmap;
  RECT rect = {};
  if (!::GetWindowRect(window, &rect)) return bitmap;
  const int width = rect.right - rect.left, height = rect.bottom - rect.top;
  if (width <= 0 || height <= 0) return bitmap;

  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  // At 32 bits a pixel the rows need no padding, so the copy below can run through the section as
  // one block.
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  platform::ScopedGetDC screen(nullptr);
  platform::ScopedMemoryDC memory(::CreateCompatibleDC(screen.get()));
  // The pixel memory belongs to the section: `bits` may be read only while `dib` lives.
  platform::ScopedGdiObject dib(::CreateDIBSection(screen.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!memory || !dib || !bits) return bitmap;
  {
    platform::ScopedSelectObject select(memory.get(), dib.get());
    // CAPTUREBLT takes in layered windows too. GDI may batch its drawing, so the flush must come
    // before the pixels are read directly.
    if (!::BitBlt(memory.get(), 0, 0, width, height, screen.get(), rect.left, rect.top, SRCCOPY | CAPTUREBLT))
      return bitmap;
    ::GdiFlush();
  }
  bitmap.width = width;
  bitmap.height = height;
  bitmap.rgba.resize(static_cast<size_t>(width) * height * 4);
  const auto* bgra = static_cast<const uint8_t*>(bits);
  // The section holds blue first, PNG wants red first. The fourth byte carries no meaning in
  // BI_RGB, so alpha is set to 255 to keep the picture opaque and comparisons steady.
  for (size_t i = 0; i < bitmap.rgba.size(); i += 4) {
    bitmap.rgba[i] = bgra[i + 2];
    bitmap.rgba[i + 1] = bgra[i + 1];
    bitmap.rgba[i + 2] = bgra[i];
    bitmap.rgba[i + 3] = 255;
  }
  return bitmap;
}

namespace {

bool OneColour(const Bitmap& shot) {
  for (size_t i = 4; i + 3 < shot.rgba.size(); i += 4)
    if (!std::equal(shot.rgba.begin() + i, shot.rgba.begin() + i + 3, shot.rgba.begin())) return false;
  return true;
}

}  // namespace

Bitmap CaptureWhenSettled(HWND window, const std::function<void()>& pump, DWORD timeout_ms) {
  // Wine keeps what a window painted in the process until that process waits
  // for messages, and a busy X server shows it later still: the picture
  // counts as settled once three looks in a row, each after a wait for
  // messages, saw the same, and not one colour only (a window the X server
  // has not shown yet; none of ours is a single colour).
  constexpr int kSameLooks = 3;
  const DWORD start = ::GetTickCount();
  Bitmap previous;
  int same = 0;
  for (;;) {
    pump();
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    pump();
    Bitmap current = CaptureWindow(window);
    const bool painted = !::GetUpdateRect(window, nullptr, FALSE);
    const bool unchanged = current.width > 0 && current.width == previous.width &&
                           current.height == previous.height && current.rgba == previous.rgba &&
                           !OneColour(current);
    same = painted && unchanged ? same + 1 : 0;
    if (same + 1 >= kSameLooks) return current;
    if (::GetTickCount() - start > timeout_ms) return current;
    previous = std::move(current);
  }
}

bool SavePng(const Bitmap& bitmap, const std::string& path) {
  if (bitmap.width <= 0 || bitmap.height <= 0) return false;
  // Filter type 0 (none) before each row.
  const size_t stride = static_cast<size_t>(bitmap.width) * 4;
  std::vector<uint8_t> raw;
  raw.reserve((stride + 1) * bitmap.height);
  for (int y = 0; y < bitmap.height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), bitmap.rgba.begin() + y * stride, bitmap.rgba.begin() + (y + 1) * stride);
  }

  // zlib stream of stored (uncompressed) deflate blocks.
  std::vector<uint8_t> zlib = {0x78, 0x01};
  size_t offset = 0;
  do {
    // A stored block has a 16-bit length. 100000 raw bytes become blocks of 65535 and 34465, and
    // only the second is marked last.
    const size_t length = std::min<size_t>(65535, raw.size() - offset);
    const bool last = offset + length == raw.size();
    zlib.push_back(last ? 1 : 0);
    zlib.push_back(static_cast<uint8_t>(length));
    zlib.push_back(static_cast<uint8_t>(length >> 8));
    // The length is repeated with its bits inverted, low byte first like the length itself; the
    // Adler sum below goes high byte first.
    zlib.push_back(static_cast<uint8_t>(~length));
    zlib.push_back(static_cast<uint8_t>(~length >> 8));
    zlib.insert(zlib.end(), raw.begin() + offset, raw.begin() + offset + length);
    offset += length;
  } while (offset < raw.size());
  PutBigEndian(&zlib, Adler32(raw));

  std::vector<uint8_t> header;
  PutBigEndian(&header, static_cast<uint32_t>(bitmap.width));
  PutBigEndian(&header, static_cast<uint32_t>(bitmap.height));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter variants, no interlace

  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  PutChunk(&png, "IHDR", header);
  PutChunk(&png, "IDAT", zlib);
  PutChunk(&png, "IEND", {});

  platform::ScopedHandle file(
      ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  return file && ::WriteFile(file.get(), png.data(), static_cast<DWORD>(png.size()), &written, nullptr) &&
         written == png.size();
}

Bitmap LoadPng(const std::string& path) {
  const std::string file = ReadFile(path);
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(file[i]); };
  const auto big_endian = [&](size_t i) {
    return static_cast<uint32_t>(byte(i)) << 24 | byte(i + 1) << 16 | byte(i + 2) << 8 | byte(i + 3);
  };
  Bitmap bitmap;
  std::vector<uint8_t> zlib;
  // Skips the 8-byte signature. Each chunk adds 12 bytes to its data: length, type and CRC. A
  // missing file reads as empty, so the loop doesn't run and the size check below returns an empty
  // bitmap.
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t length = big_endian(at);
    const std::string type = file.substr(at + 4, 4);
    if (at + 12 + length > file.size()) return {};
    if (type == "IHDR") {
      bitmap.width = static_cast<int>(big_endian(at + 8));
      bitmap.height = static_cast<int>(big_endian(at + 12));
    } else if (type == "IDAT") {
      // Data from several IDAT chunks is joined, as they form one zlib stream.
      zlib.insert(zlib.end(), file.begin() + at + 8, file.begin() + at + 8 + length);
    }
    at += 12 + length;
  }
  std::vector<uint8_t> raw;
  for (size_t at = 2; at + 5 <= zlib.size();) {  // after the 2-byte zlib header
    const bool last = zlib[at] & 1;
    if ((zlib[at] >> 1) != 0) return {};  // only stored blocks
    const size_t length = zlib[at + 1] | zlib[at + 2] << 8;
    if (at + 5 + length > zlib.size()) return {};
    raw.insert(raw.end(), zlib.begin() + at + 5, zlib.begin() + at + 5 + length);
    at += 5 + length;
    if (last) break;
  }
  const size_t stride = static_cast<size_t>(bitmap.width) * 4;
  // Also catches a missing header or a cut stream: a 2 x 3 picture needs exactly (8 + 1) * 3 = 27
  // bytes.
  if (bitmap.width <= 0 || bitmap.height <= 0 || raw.size() != (stride + 1) * bitmap.height) return {};
  for (int y = 0; y < bitmap.height; ++y) {
    const auto row = raw.begin() + y * (stride + 1);
    if (*row != 0) return {};
    bitmap.rgba.insert(bitmap.rgba.end(), row + 1, row + 1 + stride);
  }
  return bitmap;
}

}  // namespace testsupport
