// MessageBuffers — the process's store of large message buffers kept between
// messages. A large message is written into a buffer taken from here, handed
// to the transport (Session::SendBuffer), and comes back once written; the
// next large message is written into it, so its pages are not faulted in
// again (the allocator gives blocks this large back to the system when they
// are freed, and takes fresh ones for the next).
//
// Process-wide; any thread. Its one lock guards the kept buffers and is a
// leaf: nothing is called and no other lock is taken under it, so it may be
// taken under a connection's send lock; a buffer let go is freed after it.
//
// Bounded: only buffers of kSmallest to kLargest bytes of capacity are kept,
// at most kKeptLimit bytes of them in all; a buffer that does not fit is
// freed. Release frees every kept buffer. The socket transport calls
// StopKeeping where it gives freed memory back to the system once large
// frames, sent or received, have stopped for a quarter of a second, and
// StartKeeping at the next frame that arms that trim (one of 64 KiB or more
// sent, or of 4 MiB or more received): a buffer can come back after
// that trim (a large frame written late to a slow reader, or by a sender
// descheduled between handing it over and its return), and a buffer kept
// then would stay for good, so between the two none is kept. A burst of
// large messages leaves nothing behind.
#pragma once

#include <cstddef>
#include <string>

namespace orvtransport {

class MessageBuffers {
 public:
  // An empty string: the capacity of the buffer kept last, or none.
  static std::string Take();
  // An empty string with the capacity of the smallest kept buffer of at
  // least `least` and at most `most` bytes, or none: a received message's
  // payload is parsed into it (orvcore's JSONParse with a spare).
  static std::string TakeFitting(std::size_t least, std::size_t most);
  // Keeps buffer (emptied) for a later Take, or frees it.
  static void Give(std::string&& buffer);

  // Frees every kept buffer.
  static void Release();
  // Release, and every buffer given until StartKeeping is freed.
  static void StopKeeping();
  // Buffers given from now on are kept again (as at the start). Cheap when
  // they are kept already.
  static void StartKeeping();

  // The capacity of the buffers kept now.
  static std::size_t KeptBytes();

  static constexpr std::size_t kSmallest = 64u << 10;
  // As large as the socket transport's default frame limit: glibc gives a
  // block above 32 MiB back to the system whenever it is freed, so such a
  // buffer, not kept, is faulted in again at each message.
  static constexpr std::size_t kLargest = 64u << 20;
  static constexpr std::size_t kKeptLimit = 64u << 20;

  MessageBuffers() = delete;
};

}  // namespace orvtransport
