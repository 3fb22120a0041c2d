// Pages of memory nobody should write for a while (a driver's records of
// slaves not in use, during the cycles), made read-only so that the host
// need not look at them after every call: a write there faults once, the
// page is made writable again, the write is made, and the page is noted as
// written. Nothing is refused or lost; a page written is simply looked at
// again, as it would have been without this.
//
// One set of pages at a time in the process, at most 64 of them in one
// range. The fault handler is installed while pages are quiet and chained
// to the one before it for any other fault (a fault elsewhere ends the
// process as it would have).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quiet {

// The page size the pages are counted in.
std::size_t pageSize();

// The whole pages of [begin, end), 64 at most from the first: the first of
// them and a bit for each; no bit where no whole page lies in it. Bytes
// before the first or after the last whole page are no part of it.
struct Pages {
  std::uintptr_t first = 0;
  std::uint64_t mask = 0;
};
Pages wholePages(std::uintptr_t begin, std::uintptr_t end);
// The pages of P that any byte of [a, b) lies on, taken out of it.
void takeOut(Pages& p, std::uintptr_t a, std::uintptr_t b);
// Whether the byte at AT lies on a page of P.
bool holds(const Pages& p, std::uintptr_t at);

// Makes the pages of [first, first + 64 pages) whose bit is set in MASK
// read-only (first page-aligned). False, with nothing changed, where the
// memory cannot be made read-only or pages are quiet already.
bool arm(const void* first, std::uint64_t mask);
// The pages still read-only: those armed that no write reached since.
std::uint64_t quietPages();
// Every page armed writable again; the handler before it back.
void release();
// Pages are quiet now.
bool armed();

}  // namespace quiet
