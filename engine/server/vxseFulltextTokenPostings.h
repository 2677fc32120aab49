// Bit-array token postings of a transaction, kept in memory until its
// commit. A bit-array token index (vxseFulltextTokenIndexCursor) hands each
// token change of a record (a bit to set or clear in the array of a token,
// segment and field index) to the postings of its table engine instead of
// reading and writing the token's key and BLOB at once. The postings keep,
// per writing transaction, a change set: every array the transaction
// touched, read once from storage and then changed in memory, with the undo
// of each change of its open nested levels. Just before the transaction's
// outermost commit (IvxTransactionWork::PrepareCommit) the change set writes
// each changed array once, in key order: the bytes that changed, a new BLOB
// with its keys, or the deletion of an emptied array with its keys.
//
// Invariants:
//  P1. An entry holds the array of its key as the per-token path would have
//      left it in storage after the same changes: the same bytes (count,
//      growth with zero bytes, never shrinking), deleted when its count
//      drops to 0 (with its keys and its segment's directory bit, T1) and
//      created afresh after that; so what the commit writes equals what the
//      per-token path wrote, up to the numbers of new BLOBs. (The count
//      of set bits is kept beside the bytes and put into them when the
//      entry is written; bits set past the last set bit are kept as a rising
//      tail beside them and put into the bytes, grown with zero bytes up to
//      the last one's byte, when another change of the entry, its undo or its
//      write needs them. Before that, a bit set past the entry's frontier -
//      the first bit from which on none is set, kept beside the entry's
//      number - waits in the set's one list of pending bits without a look
//      at the entry, which takes it into its tail when a change of the
//      entry or the write comes: every entry once when there are many.)
//  P2. The checks of T3, B1 and B2 are made on the entry when the record
//      changes, with the same code (9729), before the entry changes: the
//      record change fails as it did, and a refused change leaves the entry
//      as it was. (A bit set past the entry's frontier passes them: it is
//      not set, and only an array whose length and count pass has one.)
//  P3. Every change made on a nested level is logged with its undo; when a
//      level rolls back, its changes (and those of the levels inside it) are
//      undone in reverse order; when it commits, they belong to its outer
//      level. Changes of the outermost level need no undo: its rollback
//      drops the whole change set. A pending bit set on a nested level is
//      logged too, and its undo takes it off the end of the pending list;
//      when the entry takes it in, its log record becomes that of a set bit
//      with the array's length before it. Entries are read from storage only,
//      never written, until the commit (or P6), so an entry read on a level
//      that rolls back stays right.
//  P4. The change set is written into the transaction on its outermost
//      level before the commit writes anything, and forgotten then; a
//      failure while writing it marks the transaction corrupt (it may only
//      roll back), so a commit carries all of the transaction's token
//      changes or none, on disk as in memory.
//  P5. A change set is used only by its transaction's thread; the postings'
//      padlock guards only the map of change sets, taken inside the buffer
//      manager's padlock (level ends and the end of a transaction are told
//      under it) and never around a storage call.
//  P6. A change set holding more bytes (arrays and the bits waiting to go
//      into them) than vxBitArrayPostingsBudget is written (and forgotten)
//      as soon as a nested level's commit leaves the outermost level
//      current: all its changes then belong to that
//      level (P3), so they are written where the per-token path wrote them,
//      and a later rollback drops them with the rest. A failure there marks
//      the transaction corrupt (the level's commit stands).
//  P7. While a change set holds entries, and while it writes them until
//      that succeeded, it answers HoldsChanges: the buffer manager makes no
//      write-through commit of the transaction then (C10 of vxsrTransactions)
//      but leaves it pending, and the server transaction writes the set
//      (PrepareCommit) before the pending write-through. So records a
//      write-through makes durable carry their bit arrays, and a later
//      rollback, which keeps what the write-through committed, drops only
//      the postings made after it.
//
// Main-index token keys of a transaction, kept in memory likewise. A
// main-index token index whose entries carry reference numbers (duplicates
// allowed) hands the keys of every record inserted in a transaction to the
// keeper of its index engine (TvxTokenKeyPostings, the engine's
// IvxDeferredIndexKeys) instead of inserting them one by one; removals and
// changes of records take the per-token path (after K2's settling).
//
// Invariants:
//  K1. A change set holds only keys of records inserted in its transaction,
//      each (key, reference) once: a record whose own keys clash under the
//      key engine's order is refused with 9729 before any of its keys is
//      kept, as the index refused the second of them. A new record's
//      reference is in no stored entry, so no kept key is refused later
//      unless the index is damaged (then the commit fails, K5).
//  K2. Every operation of the index engine in the transaction settles the
//      set first (ieSettle): a reader of the transaction, and a removal or
//      change of a record, finds the index as inserting at once had left
//      it. Other transactions never see uncommitted keys either way.
//  K3. Keys are kept per level of the change that made them: a level's
//      rollback drops its keys and those of deeper levels, a nested level's
//      commit gives them to its outer level. (One list holds them level
//      after level, with the start of each level: a level ends without
//      moving keys.)
//  K4. Keys settled while a nested level is current are written on that
//      level; the set keeps those of shallower levels until the level ends:
//      its rollback, which undoes the writes, holds them back again; its
//      commit passes them to the outer level, which forgets its own (they
//      go with that level's writes).
//  K5. The set is written into the transaction on its outermost level
//      before the commit writes anything (PrepareCommit), and, once it
//      holds more than vxTokenKeyPostingsBudget bytes, as soon as the
//      outermost level is current (after a nested commit, or when keys are
//      kept on it): in the index's order, an empty index loaded bottom-up
//      (ieLoadSorted), any other taking the keys one by one in that order.
//      A failure marks the transaction corrupt (only a rollback follows),
//      so a commit carries all of its keys or none, on disk as in memory.
//  K6. As P5: a set is used by its transaction's thread; the padlock guards
//      the map of sets only, taken inside the buffer manager's padlock and
//      never around a storage call.
//  K7. As P7: a set answers HoldsChanges while it holds keys back and while
//      it writes them until that succeeded (after a failure, until the
//      rollback), so no write-through commit makes records durable without
//      their keys.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "vxllSync.h"
#include "vxllWideStrings.h"
#include "vxsrIndexEngineBase.h"

class TvxBaseTransaction;
class TvxBaseIndexEngine;
class TvxBufferManager;
class TvxBaseBitArrayStorageHandlerTableEngine;
class TvxBitArrayChangeSet;
class TvxTokenKeyChangeSet;
struct TvxTokenProbe;

// Whether the bit-array token indices of tables opened from now on post
// their changes here (true) or write each token at once (the per-token
// path, which tests compare against).
extern bool vxBitArrayPostingsEnabled;
// Bytes a change set may hold - its arrays and the bits waiting to go into
// them - before it is written early (P6; 64 MB).
extern size_t vxBitArrayPostingsBudget;
// Bits set past their arrays' ends wait in one list of the change set and
// are taken into their arrays when a change of the array or the write
// needs them: from this many on (and at least a quarter as many as the
// set has arrays) array by array, else in the order set (1024; 0: always
// array by array).
extern size_t vxBitArrayPendingByEntryFrom;

// The change sets of one keeper of postings, one per writing transaction,
// each handed to its transaction as its work (P5, K6: the padlock guards
// the map only, taken inside the buffer manager's padlock). TSet is an
// IvxTransactionWork that knows its transaction (GetTransaction).
template <class TSet>
class TvxTransactionSets {
 public:
  TvxTransactionSets() = default;
  TvxTransactionSets(const TvxTransactionSets&) = delete;
  TvxTransactionSets& operator=(const TvxTransactionSets&) = delete;
  // The set of `transaction`; with `make`, one made when it has none (only
  // the transaction's own thread makes it), else null.
  template <class TOwner>
  TSet* For(TvxBaseTransaction* transaction, bool make, TOwner* owner);
  // The transaction of `set` ended: the set is freed (buffer manager's padlock held).
  void Forget(TSet* set);
  size_t Count();
  // Every open set is shown to `each`, forgotten by its transaction and freed.
  template <class F>
  void DropAll(F&& each);

 private:
  TvxPadlock padlock_;
  TvxBufferManager* bm_ = nullptr;  // of the transactions seen (one per table)
  std::map<TvxBaseTransaction*, std::unique_ptr<TSet>> sets_;
};

// The postings of one bit-array token index of a table (its table engine
// owns them; every cursor of the table posts to them).
class TvxBitArrayPostings {
 public:
  // `forward` or `reverse` may be null (not both); `directory`: the index
  // keeps a segment directory. Nothing is owned.
  TvxBitArrayPostings(TvxBaseIndexEngine* forward, TvxBaseIndexEngine* reverse,
                      TvxBaseBitArrayStorageHandlerTableEngine* handler, bool directory);
  // Change sets still open are dropped and their transactions forget them.
  ~TvxBitArrayPostings();
  TvxBitArrayPostings(const TvxBitArrayPostings&) = delete;
  TvxBitArrayPostings& operator=(const TvxBitArrayPostings&) = delete;

  // Sets (add) or clears the bit of `location` in the array of each of the
  // `count` tokens and `fieldIndex` in turn (with the segment directory kept
  // as the per-token path keeps it), in the change set of `transaction` (not
  // null); raises 9729 as the per-token path does (P2), the tokens before
  // the refused one posted.
  // `probes`: those of the tokens (TvxTokenProbe::Of), else null.
  void Post(TvxBaseTransaction* transaction, const TvxWideString* tokens, size_t count, uint16_t fieldIndex,
            uint32_t location, bool add, const TvxTokenProbe* probes = nullptr);
  // Change sets open (one per writing transaction).
  size_t OpenSets();

 private:
  friend class TvxBitArrayChangeSet;

  TvxBaseIndexEngine* forward_;
  TvxBaseIndexEngine* reverse_;
  TvxBaseBitArrayStorageHandlerTableEngine* handler_;
  bool directory_;
  TvxTransactionSets<TvxBitArrayChangeSet> sets_;
};

// Whether main-index token indices opened from now on keep the keys of
// inserted records back (true) or insert each at once (the per-token path,
// which tests compare against).
extern bool vxTokenKeyPostingsEnabled;
// Key bytes a change set may hold before it is written early (K5; 64 MB).
extern size_t vxTokenKeyPostingsBudget;

// The keys held back for one main-index token index (its index engine owns
// the keeper; every cursor of the table posts to it).
class TvxTokenKeyPostings final : public IvxDeferredIndexKeys {
 public:
  // The keeper of `index`, made and handed to the index engine on first
  // use; null when postings are off or the index's entries carry no
  // reference numbers (each key is then inserted at once).
  static TvxTokenKeyPostings* For(TvxBaseIndexEngine* index);
  explicit TvxTokenKeyPostings(TvxBaseIndexEngine* index);
  // Change sets still open are dropped and their transactions forget them;
  // one that still held keys back leaves its transaction corrupt (its
  // records would miss their keys).
  ~TvxTokenKeyPostings() override;
  TvxTokenKeyPostings(const TvxTokenKeyPostings&) = delete;
  TvxTokenKeyPostings& operator=(const TvxTokenKeyPostings&) = delete;

  // Keeps the `count` keys of one new record (each `Stride()` bytes: the
  // key, then its reference number as 8 bytes) for `transaction` (not null)
  // on its current level; raises 9729 when two of them clash (K1), keeping
  // none. `distinct`: the caller knows no two of them clash (distinct
  // tokens made into keys that keep every unit, compared by bytes), so
  // they are not compared here.
  void Post(TvxBaseTransaction* transaction, const uint8_t* entries, size_t count, bool distinct = false);
  size_t Stride() const { return stride_; }
  // Whether a token is its key (no locale, no location in the key): a
  // token of at most the key's units that does not end with a high
  // surrogate makes a key of its count and units, and distinct such tokens
  // make distinct keys. Then PostTokens may take a record's tokens.
  bool TakesTokens() const { return takesTokens_; }
  // As Post with the keys of the `count` distinct tokens of one new record
  // (each of at most the key's units, none ending with a high surrogate),
  // `refNr` their reference number: the keys are found by their tokens,
  // each built once when it is first met.
  // `probes`: those of the tokens (TvxTokenProbe::Of).
  void PostTokens(TvxBaseTransaction* transaction, const TvxWideString* tokens, size_t count, int64_t refNr,
                  const TvxTokenProbe* probes);
  // K2: writes the keys `transaction` holds back into the index.
  void Settle(TvxBaseTransaction* transaction) override;
  // Change sets open (one per writing transaction).
  size_t OpenSets();

 private:
  friend class TvxTokenKeyChangeSet;
  // 9729 with the per-token path's text.
  [[noreturn]] static void kpRefuse();

  TvxBaseIndexEngine* index_;
  size_t stride_;
  // K1's order: without a locale the keys' bytes before the location
  // (`decisive` of them), else the key engine's comparison.
  bool byBytes_ = false;
  size_t decisive_ = 0;
  bool takesTokens_ = false;
  std::atomic<int32_t> holding_{0};  // sets that hold keys back (K2 needs no look-up without)
  TvxTransactionSets<TvxTokenKeyChangeSet> sets_;
};
