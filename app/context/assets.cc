/*
 * Finds a stored file by binary search on its path and decodes it in fixed-size steps, and gathers
 * the hash sources that apply to a page. Lookup depends on the table being sorted by path. An
 * unknown path and a stream that fails to decode give the same empty result, so callers cannot
 * tell them apart.
 */
#include "app/context/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace assets {

std::optional<std::string> brotli_decode(std::span<const unsigned char> stream) {
  constexpr std::size_t kWindow = 4096;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  out.reserve(stream.size());
  unsigned char window[kWindow];
  std::size_t offset = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  // Each pass offers up to 4096 unread bytes. An empty or cut-off stream still wants input when
  // none is left and returns nothing; without that last check the loop would never end.
  while (true) {
    std::size_t chunk = std::min(kWindow, stream.size() - offset);
    const std::uint8_t* next_in = stream.data() + offset;
    std::size_t available_in = chunk;
    // One chunk of input can fill many windows, so output is drained before more input is offered.
    // A file of 20,015 bytes needs at least five.
    do {
      std::uint8_t* next_out = window;
      std::size_t available_out = kWindow;
      result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out,
                                             nullptr);
      out.append(reinterpret_cast<const char*>(window), kWindow - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    offset += chunk - available_in;
    // Bytes left over after the end of the stream make it invalid: if decoding ends at byte 90 of
    // 100, the result is nothing.
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return offset == stream.size() ? std::optional(std::move(out))
                                                                               : std::nullopt;
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // Needs more input.
    if (offset >= stream.size()) return std::nullopt;
  }
}

std::optional<std::string> AssetProvider::get(std::string_view path) const {
  auto entries = table_->entries;
  // The search gives the first path not less than the key, which may be a different one, hence the
  // comparison for equality.
  auto found = std::lower_bound(entries.begin(), entries.end(), path,
                                [](const Entry& entry, std::string_view key) { return entry.path < key; });
  if (found == entries.end() || found->path != path) return std::nullopt;
  return brotli_decode({found->data, found->size});
}

std::vector<HashSource> AssetProvider::hashes(std::string_view page) const {
  std::vector<HashSource> out(table_->global_hashes.begin(), table_->global_hashes.end());
  for (const PageHashes& entry : table_->page_hashes) {
    // No early exit: a page listed twice contributes both lists, and an unlisted page keeps just
    // the global hashes.
    if (entry.page == page) out.insert(out.end(), entry.hashes.begin(), entry.hashes.end());
  }
  return out;
}

}  // namespace assets
