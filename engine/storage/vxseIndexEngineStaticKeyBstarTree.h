// The index engine of the storage engine: a B+-tree of fixed-length keys in
// "VXIH" blocks of the table file ("vx1xDefault" of the "index" kind).
//
// Node (one block, little-endian):
//   0 "VXIH" | 4 block number | 8 LSN | 16 node stamp (u64) | 24 previous
//   leaf (-1 none) | 28 next leaf (-1 none) | 32 first used slot (u16,
//   leaves) | 34 entry count (u16) | 36 kind: 1 internal, 2 leaf | 37 index
//   number (low byte) | 38 unused | 40 entries | U owner identifier.
// Leaf slot i at 40 + i*LE: key (K bytes), then the reference number (8,
// absent for a reference key); the entries fill the window first ..
// first + count - 1. An insert opens room at the nearer end of the window
// (recentring it when that end is the leaf's), but a key past the last of
// the rightmost leaf moves the window to the leaf's start, and the split
// it causes starts the new leaf's window at 0. Internal: child 0 at 40; entry i at 44 + i*E holds
// separator i (S bytes: key, plus the reference number when entries carry
// one) and child i + 1.
// Node stamp: bits 48..63 random, 32..47 the creating transaction's
// sequence, 0..31 counts the fetches for writing.
//
// Invariants (checked by vxCheckBstarTree):
//  B1. Keys ascend strictly inside every node and across the leaf chain in
//      the index's order: (key, reference number) when entries carry
//      reference numbers, the key alone otherwise.
//  B2. Separator i of an internal node equals the largest entry of the
//      subtree of child i; every entry of child i + 1 is greater.
//  B3. Every leaf lies at the same depth; the leaves form one chain linked
//      both ways, from the leftmost (previous -1) to the rightmost (next -1);
//      internal nodes keep both links -1 and first 0.
//  B4. A non-root leaf holds at least (leaf capacity + 1) div 2 entries, a
//      non-root internal node at least internal capacity div 2 entries;
//      the root holds at least one entry.
//  B5. The header's node count is the number of nodes, its key count the
//      number of leaf entries; an empty index has root -1 and no node.
//  B6. A descent never exceeds 32 levels and a walk never follows a leaf
//      link that does not point back or that does not ascend (B1): damage
//      raises 15424 instead of overrunning or looping.
//  B7. One insert or delete allocates each new node once and counts it once.
//  B8. An insert starts at the leaf the engine's previous insert wrote (the
//      leaf hint) instead of the root only while that block, as the
//      inserting transaction sees it, is still a leaf of this index carrying
//      the stamp that insert left (every fetch for writing counts in the
//      stamp, a node made anew draws new random bits: the leaf is unchanged
//      since), has room for one more entry, and the key lies strictly
//      between its first and last entries - or before the first of the
//      leftmost leaf, after the last of the rightmost. Such an insert changes
//      no separator (B2) and splits nothing; anything else descends. Every
//      change of the header's root forgets the hint, so a hinted leaf is a
//      leaf of the tree the header names and the insert reads no header
//      (its key is counted as I5 of the index engine base lets it).
//  B8a. The hint is a shortcut only: an insert that skips it descends
//      from the root and ends in the leaf B8 would have given. Once
//      HintMissLimit inserts in a row found their key outside the hinted
//      leaf (keys in no order), the hint is tried only every
//      HintRetryEvery-th insert until it serves one again; an insert whose
//      key lies outside the hinted leaf gets that leaf once, not again for
//      the general insert.
//  B9. A walk's step to the next (previous) entry of the leaf it stands on
//      reads that leaf without opening an operation (no header, no ring of
//      pins, no node check) only while the path keeps the leaf (K1 of the
//      buffer manager's kept blocks confirms the image: the committed image
//      a hit would answer, unchanged since it was read and checked, 5a),
//      the node's stamp and LSN are those the path took when it was placed
//      there (no change of the leaf since, B8), the path's key is valid, the
//      reader is no snapshot and the entry lies inside the leaf's window.
//      Anything else - a leaf hop, a changed or withdrawn image, a crack
//      that needs the refresh - takes the full step.
//  B10. The sorted load (ieLoadSorted, ieLoadSortedRefs, ieLoadSortedRuns)
//      fills only an empty index (root -1), in one transaction, and only
//      with entries in the index's order that an insert would all accept
//      (the bulk builder checks both): leaves left to right with the
//      entries spread evenly, ceil(n / leaf capacity) of them, so every
//      leaf holds at least (capacity + 1) div 2
//      entries when there are two or more (B4); then each level of
//      internal nodes over the one below the same way, ceil(children /
//      (internal capacity + 1)) nodes, each child's separator its subtree's
//      last entry (B2), until one node is left: the root. Every node is
//      made through btNewNode and counted once (B5, B7); the key count
//      grows by n. Nothing is written when the index is not empty.
//  B110. The streamed sorted load (ieOpenSortedStream) fills only an empty
//      index (root -1), in one transaction, with entries handed over one
//      by one in the index's order that an insert would all accept (the
//      bulk builder checks each against the one before). It holds back up
//      to two leaves' worth of entries: whenever it holds two, the first
//      leaf's worth goes out as a full leaf chained after the one before.
//      At the end the entries held make one leaf, or two of half of them
//      each (the first the larger) where they are more than a leaf holds,
//      so every leaf holds at least (capacity + 1) div 2 entries when there
//      are two or more (B4); the internal levels, the root and the key
//      count are then made as B10 makes them. Every node is made through
//      btNewNode and counted once (B5, B7). The root stays -1 until the
//      end, which is refused (nothing changed) when the index is no longer
//      empty; a stream refused, given up or gone without its end hands
//      back its entries in order and frees its leaves, the node count back
//      by as many: the index is empty as it was.
//  B11. Every public operation first settles the keys its transaction
//      keeps back for the index (ieSettle, IvxDeferredIndexKeys): it finds
//      them written, as if they had been inserted one by one.
//  B12. A walk over a key range (an iteration from a range start, or the
//      probe of a nested loop, ieProbeRuns) starts in the leaf its path kept from its
//      previous walk (the probes of a nested loop often arrive in key
//      order) without a descent only where the descent would end there: the
//      image is the one a hit would answer (K1), the node is a leaf of this
//      index with entries inside its window, the start is inclusive and
//      forward, the leaf's last entry is not below the bound and its first
//      entry is below it (or the leaf is the leftmost): every earlier leaf
//      holds only entries below the bound (B1), so the first entry not
//      below it lies in this leaf, where the leaf search finds it. Where
//      the kept leaf's last entry is below the bound, the leaf its next
//      link names serves alike when it links back to the kept leaf and its
//      last entry is not below the bound: it is read through the operation
//      as a step to it reads it (checked, pinned in the ring); only after
//      a walk that started in its kept leaf (InOrder), since walks in no
//      order would read a leaf they then leave for the descent. A walk
//      keeps the last leaf it read for the next one.
//  B13. A reading operation of a path (no change, no snapshot) takes the
//      root from the header block the path keeps (X4 of the indices
//      engine) and reads an internal node of its descent from the path's
//      kept copy of it without asking the buffer manager only while the
//      kept image is the one a hit would answer (K1): the node was checked
//      (I3, the node kind and counts) when it was read and kept, and an
//      image a hit answers is never written while it is held (5a), so the
//      descent sees what a descent through the buffer manager would. A
//      node found a leaf is not kept there; the descent reads the leaf as
//      before.
//  B15. A key search of a path (SetToKey) keeps the leaf it ended in among
//      the path's few kept leaves, and the descent of a reading operation
//      of that path (B13) reads a leaf it reaches from there - or from the
//      leaf the path keeps for its walks (B12) - without asking the buffer
//      manager only while the kept image is the one a hit would answer
//      (K1): the node was checked when it was read, an image a hit answers
//      is never written while it is held (5a), and the descent chose the
//      leaf by the separators above it (B2), so the leaf search sees what
//      a search of the leaf read through the buffer manager would. The
//      operation reads the image through its ring without a pin of its
//      own (the kept pin holds it until the operation ends: a slot is only
//      given again at the end of a key search, after its last read).
//  B540. A descent that reaches the depth where the path's last descent
//      met a leaf looks for the node among the path's kept leaves (B15)
//      only while fewer than KeptMissLimit descents in a row found none
//      there, and after that only a few in turn after every KeptRetry more
//      (random probes over a large index): a descent that does not look
//      reads the node as one that found nothing kept does - from the
//      operation's ring where it holds the block, else through the buffer
//      manager, checked - so it lands where the search's separators lead
//      (B2) whichever way it went.
//  B14. Searches compare whole keys (with or without the reference number)
//      by their order words where the key engine's words are complete (a
//      composite key whose every field fits the word, K1 of
//      TvxKeyOrderWords): the words order as CompareKeys does and are
//      equal exactly when the keys are, so a search lands where the key
//      engine's comparison would land it. Partial keys and incomplete
//      words are compared by the key engine (a partial search over every
//      key field without a partial length is a whole-key search; whole
//      keys through a probe of the search key, TvxKeyProbe, which answers
//      as the key engine's CompareKeys). The keys
//      of the reference key engine (the sequential index) are compared as
//      the signed 64-bit numbers that engine compares, in every mode. The
//      leaf and internal searches work such orders out in their loops
//      (btWordSearch), the search's word taken once.
//  B16. A key search of a path (a reading operation as in B13) that its
//      entries' order words decide (B14) without a reference breaking ties
//      starts in a leaf the path keeps (B15) without reading the header or
//      any internal node only where the descent would end there: the image
//      is the one a hit would answer (K1) and carries the stamp it had when
//      the search that kept it noted the words of its first and last
//      entries and whether it was the leftmost or the rightmost leaf (an
//      image a hit answers is never written while it is held, 5a, so what
//      was noted still holds), its first entry lies below the search (or it
//      is the leftmost leaf) and its last entry does not (with Upper: lies
//      above it; or it is the rightmost leaf). Every earlier leaf then
//      holds only entries below the search (B1), so this is the first leaf
//      whose last entry is not below it (or the last leaf): the one the
//      separators choose (B2). The leaf search then runs as after a descent.
//  B170. An insert into the hinted leaf (B8) that the inserting level
//      patches through its transaction's kept block (17 of the buffer
//      manager) runs without the operation's block lists: it holds that one
//      block, makes the B8 checks on it as the general insert does, and
//      changes it only as the general insert into a leaf with room would
//      (the stamp and window kept in one range, then the entries, the key
//      counted by I5 or in the header). Whatever it cannot serve (no kept
//      block, not a patch, any check failing) it leaves untouched for the
//      general insert.
//  B304. A key past the last of a full rightmost leaf (keys that come in
//      ascending order) first moves the leaf's first entries to the end of
//      its left sibling under the same parent, when that sibling has room
//      for at least a quarter of a leaf: as many as fill the sibling, but
//      never so many that the rightmost leaf, with the new key, holds fewer
//      than (leaf capacity + 1) div 2 (B4); the parent's separator between
//      the two becomes the sibling's new last entry (B2; no other
//      separator covers the sibling's subtree alone). The key then goes to
//      the end of the rightmost leaf. Only when the sibling has no such
//      room does the leaf split. Ascending keys so fill every leaf but the
//      last two, where splits alone would leave each half full.
//  B432. A range walk (Iterate) takes the next entry of the leaf its path
//      stands on from the image the operation's ring holds for that leaf,
//      with btNode's checks (a leaf, its window inside the capacity) and
//      without the full step, only while the path is on an entry, the
//      image carries the stamp and LSN the path took there (B433) and the
//      entry lies inside the window; a key filter is asked on every entry
//      it passes, as the full step asks it. The stop bound is compared by
//      order words where btCompare would compare them (B14).
//  B433. The walk's callbacks run inside its operation: meanwhile the leaf
//      it stands on may change (another transaction commits a change, the
//      walk's own transaction writes it in place). A walk therefore leaves
//      a leaf - at its window's end, or where the image's stamp or LSN is
//      no longer the one the path took - only from the leaf's current
//      image: the ring gives up every image it read before and the path is
//      refreshed as a step of its own refreshes it (btRefresh: the same
//      image, else found again by its key and reference number), so it
//      goes on after the last entry it answered, never answering one twice
//      nor skipping one that stayed, and a link that changed meanwhile is
//      not taken for damage (B6).
//  B480. An insert into the hinted leaf (B170) whose leaf is the rightmost
//      (next -1) with its window's end short of the leaf's end, and whose
//      key orders after the leaf's last entry in the order of the
//      duplicate check (the key alone where entries are unique by key, else
//      the key and the reference number), goes after that entry with that
//      one comparison: every entry of the tree is at most that last entry
//      (B1), so none equals the key and the key lies past the leaf's first
//      entry too; the leaf is the one a descent would reach (B2: no
//      separator covers the rightmost leaf), and with room at the window's
//      end the entry is written there and the count raised, nothing moved -
//      what the general insert writes for it, kept the same way (14 of the
//      buffer manager). The test reads the link and the last entry from
//      the leaf's image as it is now, so it asks nothing of the hint beyond
//      B8 (a leaf of this tree, unchanged since the insert that left it:
//      a split, merge or delete since changed its stamp). Any other key
//      takes the range test and leaf search of B170.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vxsdKeyEngineComp.h"
#include "vxsrBytes.h"
#include "vxsrIndexEngineBase.h"

VX_DECLARE_EXCEPTION(EvxStaticKeyBstarTreeIndexEngineException, EvxBaseIndexEngineException);

namespace vxbt {
constexpr int32_t Stamp = 16;
constexpr int32_t Prev = 24;
constexpr int32_t Next = 28;
constexpr int32_t First = 32;
constexpr int32_t Count = 34;
constexpr int32_t Kind = 36;
constexpr int32_t IndexNo = 37;
constexpr int32_t Entries = 40;
constexpr uint8_t KindInternal = 1;
constexpr uint8_t KindLeaf = 2;
constexpr int32_t MaxDepth = 32;
// B8a: inserts in a row that missed the hinted leaf before the hint is
// tried only every HintRetryEvery-th insert.
constexpr uint32_t HintMissLimit = 8;
constexpr uint32_t HintRetryEvery = 32;
}  // namespace vxbt

class TvxStaticKeyBstarTreeIndexPath : public TvxBaseIndexPath {
  VX_CLASS_INFO(TvxStaticKeyBstarTreeIndexPath, TvxBaseIndexPath)
 public:
  explicit TvxStaticKeyBstarTreeIndexPath(TvxBaseIndexEngine* engine) : TvxBaseIndexPath(engine) { madeBy_ = engine; }
  void Assign(const TvxBaseIndexPath& source) override;
  void Clear() override;

  void ForgetKept() noexcept override {
    Kept.Forget();
    Header.Forget();
    for (TvxKeptBlock& k : Upper) k.Forget();
    for (TvxKeptBlock& k : Leaves) k.Forget();
  }

  uint32_t Leaf = 0;
  int32_t Slot = 0;
  uint64_t Stamp = 0;
  uint64_t LSN = 0;
  // The leaf a walk stands on, pinned between its steps (K1, K2: the
  // engine owns it). Clear and Assign leave it: an operation may read its
  // image until it ends, and only a path whose Leaf is its block uses it.
  TvxKeptBlock Kept;
  // B13: the block of the index's header values and the internal nodes
  // the path's descents went through (the root in the first place, the
  // others wherever they were last put), kept like the leaf.
  static constexpr int UpperCount = 16;
  TvxKeptBlock Header;
  TvxKeptBlock Upper[UpperCount];
  int NextUpper = 1;  // the place the next internal node below the root takes
  // The block each place of Upper (of Leaves) was last given, one cache
  // line to look through where the kept blocks themselves lie over many:
  // a hint only, the kept block's own Image confirms it (a place forgotten
  // since answers no image).
  uint32_t UpperBlocks[UpperCount] = {};
  // The depth at which the path's last descent met a leaf: a descent looks
  // for the node there among the kept leaves first, and among the kept
  // internal nodes only when it is one (the tree grew).
  int LeafDepth = -1;
  // B15: the leaves the path's key searches (SetToKey) ended in, kept like
  // the internal nodes, in turn: a probe of a small table (a reference's
  // target) finds its leaf without asking the buffer manager.
  static constexpr int LeafCount = 8;
  TvxKeptBlock Leaves[LeafCount];
  uint32_t LeafBlocks[LeafCount] = {};  // as UpperBlocks, for Leaves
  int NextLeaf = 0;
  // B16: what a key search knew of the leaf it kept in the same place, as
  // the words of the searches that start there: from Low to High (with
  // Upper to HighUpper), taken from the order words of its first and last
  // entries and whether it was the leftmost or the rightmost leaf; and its
  // stamp. A place with Low above High holds nothing known.
  uint64_t BoundLow[LeafCount] = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0},
                                  ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
  uint64_t BoundHigh[LeafCount] = {};
  uint64_t BoundHighUpper[LeafCount] = {};
  uint64_t BoundStamp[LeafCount] = {};
  static_assert(LeafCount == 8, "BoundLow starts with one place unknown per kept leaf");
  // Key searches that started in a kept leaf without a descent (B16).
  uint64_t KeptStarts = 0;
  // Searches in a row that no kept leaf served; past KeptMissLimit the
  // searches neither note bounds nor look at them, but for a few in turn
  // after every KeptRetry more (random searches over a large index pay
  // next to nothing for B16).
  static constexpr uint8_t KeptMissLimit = 8, KeptRetry = 64;
  uint8_t KeptMisses = 0, KeptSkipped = 0;
  // B540: descents in a row whose leaf (at LeafDepth) no kept leaf held;
  // past KeptMissLimit they read it without looking there, but for a few
  // in turn after every KeptRetry more.
  uint8_t LeafMisses = 0, LeafSkipped = 0;
  // B12: the last walk started in its kept leaf (or the next one): the
  // walks come in key order, and the next one may look past the kept leaf.
  bool InOrder = false;
  // B12: walks in a row whose start the kept leaf did not serve; past
  // KeptMissLimit the walks (in no order) look there only a few in turn
  // after every KeptRetry more, as the key searches do (B16).
  uint8_t WalkMisses = 0, WalkSkipped = 0;
};

class TvxStaticKeyBstarTreeIndexEngine : public TvxBaseIndexEngine {
  VX_CLASS_INFO(TvxStaticKeyBstarTreeIndexEngine, TvxBaseIndexEngine)
 public:
  TvxStaticKeyBstarTreeIndexEngine(TvxIndexDescriptor* descriptor, TvxBaseIndicesEngine* indices,
                                   TvxBaseKeyEngine* keys);
  ~TvxStaticKeyBstarTreeIndexEngine() override;

  // The base check, then the block-size check (may raise the file's
  // block-size code; 15494 when even 64 KB blocks are too small).
  static void CheckDescriptor(TvxIndexDescriptor* descriptor);

  void RefreshPath(TvxBaseTransaction* transaction, TvxBaseIndexPath* path) override;
  void DropIndex(TvxBaseTransaction* transaction) override;
  bool KeyDelete(TvxBaseTransaction* transaction, const void* key, TvxBaseIndexPath* path, int64_t refNr) override;
  bool KeyInsert(TvxBaseTransaction* transaction, const void* key, TvxBaseIndexPath* path, int64_t refNr) override;
  // B10: an empty index built bottom-up from its sorted entries.
  bool ieLoadSorted(TvxBaseTransaction* transaction, size_t count, const TvxSortedEntry& entry) override;
  // B10 over the eight-byte keys of the reference key engine, moved into
  // the leaves a leaf at a time.
  bool ieLoadSortedRefs(TvxBaseTransaction* transaction, size_t count, const uint8_t* keys) override;
  // B10 with each leaf's entries written by the caller in one run.
  bool ieLoadSortedRuns(TvxBaseTransaction* transaction, size_t count, const TvxSortedRun& run) override;
  // B110: an empty index filled leaf by leaf as its sorted entries come.
  std::unique_ptr<TvxSortedStream> ieOpenSortedStream(TvxBaseTransaction* transaction) override;
  bool SetToKey(TvxBaseTransaction* transaction, const void* key, TvxBaseFilterEngine* keyFilter, uint8_t action,
                TvxBaseIndexPath* path, int64_t refNr, int32_t partialLength, int32_t fieldCount) override;
  bool GetNext(TvxBaseTransaction* transaction, TvxBaseIndexPath* path, TvxBaseFilterEngine* keyFilter) override;
  bool GetPrior(TvxBaseTransaction* transaction, TvxBaseIndexPath* path, TvxBaseFilterEngine* keyFilter) override;
  int32_t GetKeyCount(TvxBaseTransaction* transaction) override;
  void IterateForward(TvxBaseTransaction* transaction, TvxBaseIndexPath* path, TvxBaseFilterEngine* keyFilter,
                      TvxBaseFilterEngine* recordFilter, const TvxIndexRange& rangeEnd,
                      const TvxIndexRange& rangeStart, void* context, TvxIndexRecordCallback recordCallback,
                      TvxIndexKeyCallback keyCallback, void* recordBuffer) override;
  void IterateBackward(TvxBaseTransaction* transaction, TvxBaseIndexPath* path, TvxBaseFilterEngine* keyFilter,
                       TvxBaseFilterEngine* recordFilter, const TvxIndexRange& rangeEnd,
                       const TvxIndexRange& rangeStart, void* context, TvxIndexRecordCallback recordCallback,
                       TvxIndexKeyCallback keyCallback, void* recordBuffer) override;
  // Leaf after leaf along the chain (B6 on every hop), each leaf's window
  // handed over from its image.
  bool ieWalkRuns(TvxBaseTransaction* transaction, TvxBaseIndexPath* path, bool forward,
                  const TvxIndexRunCallback& run) override;
  // One search (B12: in the kept leaf where the probes come in key order,
  // else a descent) for the first entry not below the key, then the equal
  // entries leaf by leaf along the chain (B6 on every hop).
  bool ieProbeRuns(TvxBaseTransaction* transaction, TvxBaseIndexPath* path, const void* key, int32_t fieldCount,
                   const TvxIndexRunCallback& run) override;
  int32_t RecNoGet(TvxBaseTransaction* transaction, TvxBaseIndexPath* path, bool fromEnd, int32_t& number,
                   TvxBaseFilterEngine* keyFilter, TvxBaseFilterEngine* recordFilter, const TvxIndexRange& rangeEnd,
                   const TvxIndexRange& rangeStart) override;
  int32_t RecNoSet(TvxBaseTransaction* transaction, int32_t number, TvxBaseFilterEngine* keyFilter,
                   TvxBaseFilterEngine* recordFilter, const TvxIndexRange& rangeEnd, const TvxIndexRange& rangeStart,
                   TvxBaseIndexPath* path, bool fromEnd) override;
  int32_t EstimateRangeCount(TvxBaseTransaction* transaction, const TvxIndexRange& rangeStart, bool reversed,
                             int32_t& count, const TvxIndexRange& rangeEnd) override;

  // Sizes (see the unit comment).
  int32_t GetStoredKeyLength() const { return k_; }
  int32_t GetSeparatorSize() const { return s_; }
  int32_t GetLeafEntrySize() const { return le_; }
  int32_t GetInternalCapacity() const { return intCap_; }
  int32_t GetLeafCapacity() const { return leafCap_; }
  bool GetEntriesCarryRefNr() const { return withRef_; }
  // Whole-key searches compare order words (B14).
  bool GetSearchesByOrderWords() const { return wordsDecide_ || refOrder_; }
  // The leaf hint goes (B8).
  void ieRootChanged() override;

  // The smallest usable block size that holds this index's nodes.
  static int32_t MinimumNodeSize(int32_t keyLength, bool withRef, bool refKey);

  // Comparison modes of node searches.
  enum TCompare : uint8_t { cmpKey, cmpKeyRef, cmpPartial, cmpNullUnique };
  struct TOp;  // one operation's transaction, header access and pinned blocks
  // What the number loop of btNumberBound reads of a key, worked out once
  // from numberWords_: where the value and its null bit lie, the value's
  // sign and direction flip, the rank bits of a NULL and of a value, and
  // the loops made for the value's bytes and null bitmap, one for internal
  // nodes and one for leaves (btKeyWord reads a word by them too).
  struct TNumberLoop {
    int32_t (*Bound)(const TNumberLoop& loop, const uint8_t* at, int32_t stride, int32_t lo, int32_t hi,
                     uint64_t word) = nullptr;
    decltype(Bound) LeafBound = nullptr;
    int32_t Offset = 0;
    int32_t Bytes = 8;
    int32_t NullByte = 0;
    uint8_t NullMask = 0;     // 0 without a null bitmap
    uint8_t ValueShift = 0;   // 1 with a null bitmap: the rank bit leads
    uint64_t Flip = 0;
    uint64_t NullRank = 0;
    uint64_t ValueRank = 0;
  };

 protected:
  std::unique_ptr<TvxBaseIndexPath> ieNewPath() override;

 private:
  friend struct TvxBstarTreeChecker;
  friend std::string vxCheckBstarTree(TvxStaticKeyBstarTreeIndexEngine*, TvxBaseTransaction*);
  struct TLevel {
    uint32_t Block;
    int32_t Slot;
  };

  // ---- node access ----
  uint8_t* btNode(TOp& op, uint32_t block, bool forWrite, uint8_t kind);
  uint8_t* btNewNode(TOp& op, uint8_t kind, uint32_t& block);
  void btFreeNode(TOp& op, uint32_t block);
  void btCheckNode(const uint8_t* node, uint32_t block, uint8_t kind) const;
  [[noreturn, gnu::cold]] void btDamaged(uint32_t block, const char* what) const;
  uint8_t* LeafKey(uint8_t* node, int32_t slot) const { return node + vxbt::Entries + slot * le_; }
  int64_t LeafRef(const uint8_t* node, int32_t slot) const {
    const uint8_t* at = node + vxbt::Entries + slot * le_;
    return static_cast<int64_t>(vxsr::GetU64(refKey_ ? at : at + k_));
  }
  uint8_t* Sep(uint8_t* node, int32_t i) const { return node + 44 + i * e_; }
  uint32_t Child(const uint8_t* node, int32_t i) const {
    return i == 0 ? vxsr::GetU32(node + vxbt::Entries) : vxsr::GetU32(node + 44 + (i - 1) * e_ + s_);
  }
  void SetChild(uint8_t* node, int32_t i, uint32_t block) const;
  void PutKey(uint8_t* at, const void* key) const;

  // ---- comparisons and searches ----
  struct TSearch {
    // (A constructor, not an aggregate: a braced aggregate is zeroed whole
    // first, the probe's text room included, on every search.)
    TSearch(const void* key, int64_t ref, TCompare mode, int32_t fieldCount, int32_t partialLength)
        : Key(key), Ref(ref), Mode(mode), FieldCount(fieldCount), PartialLength(partialLength) {}
    const void* Key;
    int64_t Ref;
    TCompare Mode;
    int32_t FieldCount;
    int32_t PartialLength;
    // Searches for the first entry greater than the search (equal entries
    // count as smaller): past a run of equal keys in one descent.
    bool Upper = false;
    // The order word of Key (B14), made by the first comparison that needs it.
    mutable bool HasWord = false;
    mutable uint64_t Word = 0;
    // Key's own share of the whole-key compares (TvxKeyProbe), worked out
    // by the first one: a search compares it with many entries.
    mutable bool HasProbe = false;
    mutable TvxKeyProbe Probe;
  };
  int btCompare(const uint8_t* entryKey, int64_t entryRef, const TSearch& s) const;
  // B14: may the search loops order entries against `s` by words alone
  // (btEntryWord), the reference breaking ties of cmpKeyRef? `word` is the
  // search's own.
  bool btWordSearch(const TSearch& s, uint64_t& word) const;
  // B14: may the search loops order entries against `s` through its key
  // probe (prepared here) without btCompare?
  bool btProbeSearch(const TSearch& s) const;
  // A signed 64-bit key of the reference key engine as an unsigned word of the same order.
  static uint64_t btRefWord(const uint8_t* key) {
    return static_cast<uint64_t>(vxll::Load<int64_t>(key)) ^ (uint64_t{1} << 63);
  }
  // The word of an entry's key (its reference key's where refOrder_).
  uint64_t btEntryWord(const uint8_t* key) const { return refOrder_ ? btRefWord(key) : words_.Word(key); }
  // The same word, read the short way where one number field makes the
  // words (numberWords_). (Inlined: the search and run loops ask it of
  // every entry they look at.)
  [[gnu::always_inline]] uint64_t btKeyWord(const uint8_t* key) const {
    if (!numberSearch_) return btEntryWord(key);
    const TNumberLoop& n = numberLoop_;
    const uint8_t* at = key + n.Offset;
    uint64_t value;
    switch (n.Bytes) {
      case 1: value = *at; break;
      case 2: value = vxll::Load<uint16_t>(at); break;
      case 4: value = vxll::Load<uint32_t>(at); break;
      default: value = vxll::Load<uint64_t>(at); break;
    }
    if ((key[n.NullByte] & n.NullMask) != 0) return n.NullRank;
    return n.ValueRank | ((value ^ n.Flip) << (64 - n.Bytes * 8)) >> n.ValueShift;
  }
  // With `tryEnd` the place after the last entry is tried first: keys that
  // come in ascending order (an insert's usual case: the sequential index,
  // growing numbers) find it with one comparison.
  bool btSearchLeaf(const uint8_t* node, const TSearch& s, int32_t& slot, bool tryEnd = false) const;
  // B480: does the key order after the leaf's entry at `last` in the order
  // of the insert's duplicate check (the key alone with `byKeyOnly`, else
  // the key and `refNr`)?
  bool btPastLast(const uint8_t* leaf, int32_t last, const void* key, int64_t refNr, bool byKeyOnly) const;
  // B14 where one number key field makes the words and no reference
  // breaks ties (numberWords_): the lower bound of `word` (with `upper`
  // the upper bound) among the keys `stride` bytes apart from `at` in
  // places [lo, hi), each key's word read in the loop.
  // (`leaf`: the loop that fetches the places of its later steps ahead.)
  int32_t btNumberBound(const uint8_t* at, int32_t stride, int32_t lo, int32_t hi, uint64_t word, bool upper,
                        bool leaf) const;
  int32_t btSearchInternal(const uint8_t* node, const TSearch& s) const;
  // Descends to the leaf (B6); `levels` (may be null) receives the internal
  // nodes; `keep` (may be null): the path whose kept internal nodes serve
  // and take the nodes read (B13; a reading operation's); `leaf` (may be
  // null) receives the leaf's image, checked as the descent read it.
  uint32_t btDescend(TOp& op, int32_t root, const TSearch& s, std::vector<TLevel>* levels,
                     TvxStaticKeyBstarTreeIndexPath* keep = nullptr, const uint8_t** leaf = nullptr);
  // B13: an internal node of `keep`'s descent at `depth`, from its kept copy
  // or read (and kept when it is an internal node and the pin a hit's).
  const uint8_t* btUpperNode(TOp& op, TvxStaticKeyBstarTreeIndexPath* keep, int depth, uint32_t block);
  // B15: the image of leaf `block` that `keep` keeps (a key search's leaf or
  // the walks' one), taken into the operation's ring without a pin; null
  // when none is kept or K1 no longer confirms it.
  const uint8_t* btKeptLeaf(TOp& op, TvxStaticKeyBstarTreeIndexPath* keep, uint32_t block);
  // B15: the leaf a key search ended in stays with the path, in turn (B16:
  // with its bounds).
  void btKeepSearchLeaf(TOp& op, TvxStaticKeyBstarTreeIndexPath* p);
  // B16: notes the bounds of `node`, kept in place `at` of `p` (unknown
  // where its words do not decide or the path's searches miss in a row).
  void btNoteLeafBounds(TvxStaticKeyBstarTreeIndexPath* p, int at, const uint8_t* node) const;
  // B16: the kept leaf where the descent of `s` would end, taken into the
  // operation's ring without a pin; 0 when no kept leaf is known to be it.
  uint32_t btKeptSearchLeaf(TOp& op, TvxStaticKeyBstarTreeIndexPath* p, const TSearch& s);
  // The root (-1 for an empty index), from the header block `keep` keeps
  // where the operation may use it (B13), else through the header access.
  int32_t btRoot(TOp& op, TvxStaticKeyBstarTreeIndexPath* keep);
  // The hinted leaf when B8 lets an insert of `s` start there, pinned for
  // the operation (its image in `image`, the operation's first cached
  // block); false otherwise (it never raises for a stale hint).
  // `patch` is writable when the transaction already writes the leaf: the
  // insert writes through it without getting the leaf again.
  bool btHintedLeaf(TOp& op, const TSearch& s, uint32_t& leaf, const uint8_t*& image, TvxBlockPatch& patch);
  int btInsertAtHint(TvxBaseTransaction* transaction, const void* key, TvxBaseIndexPath* path, int64_t refNr);
  // Remembers the leaf an insert just wrote (B8).
  void btSetHint(uint32_t leaf, const uint8_t* node);
  bool btEqual(const void* a, const void* b, const TSearch& s) const;

  // ---- changes ----
  // `patch` (may be null): the leaf is written as a patch; every byte the
  // opening changes is kept first (the window's words not again when the
  // caller kept them: `windowKept`).
  int32_t btLeafInsertAt(uint8_t* node, int32_t slot, TvxBlockPatch* patch = nullptr, bool windowKept = false) const;
  void btLeafRemoveAt(uint8_t* node, int32_t slot) const;
  void btLeafRecentre(uint8_t* node, int32_t newFirst) const;
  // B304: room at the end of the full rightmost leaf `leafBlock` (its
  // parent at the end of `levels`) made by moving entries to its left
  // sibling; answers false, nothing changed, where the sibling has too
  // little room.
  bool btShiftToLeftSibling(TOp& op, const std::vector<TLevel>& levels, uint32_t leafBlock);
  bool btNullDuplicateIn(TOp& op, int32_t block, const void* key);
  void btSetSeparatorAbove(TOp& op, const std::vector<TLevel>& levels, size_t depth, const uint8_t* sep);
  void btLastEntryOf(uint8_t* leaf, uint8_t* sep) const;
  void btRebalance(TOp& op, std::vector<TLevel>& levels, uint32_t block, bool leaf);
  void btRemoveInternalEntry(uint8_t* node, int32_t i) const;
  void btDropNode(TOp& op, uint32_t block, int32_t depth);

  // ---- sorted load (B10) ----
  // Fills the slots first .. first + n - 1 of a new leaf with the sorted
  // entries next .. next + n - 1.
  using TLeafFill = std::function<void(uint8_t* leaf, int32_t first, int32_t n, size_t next)>;
  bool btLoadSorted(TvxBaseTransaction* transaction, size_t count, const TLeafFill& fill);
  // A node of a level being built and the separator of its subtree (B2).
  struct TChild {
    uint32_t Block;
    std::unique_ptr<uint8_t[]> Sep;  // the last entry of its subtree (s_ bytes)
  };
  // A new leaf of `n` entries (`fill`ed with entries next ..) chained after
  // the last of `level`, which takes it.
  void btAppendLeaf(TvxBaseTransaction* transaction, std::vector<TChild>& level, int32_t n, const TLeafFill& fill,
                    size_t next);
  // The internal levels over the leaves `level`, the root, and `count` more keys.
  void btPlaceUpper(TvxBaseTransaction* transaction, std::vector<TChild> level, size_t count);
  class TSortedStream;  // B110

  // ---- navigation ----
  void btPlace(TvxStaticKeyBstarTreeIndexPath* p, uint32_t leaf, const uint8_t* node, int32_t slot,
               uint8_t position);
  // `leafNode`, when given, takes the image of the leaf the path is placed
  // in (held for the operation: pinned in its ring or by a kept leaf). With
  // `slotOnly`, a search that finds its key sets the path's leaf, slot and
  // position alone: the caller places the path in full before the
  // operation ends (a probe places it after its run).
  bool btSeek(TOp& op, TvxStaticKeyBstarTreeIndexPath* p, const TSearch& s, bool& found,
              const uint8_t** leafNode = nullptr, bool slotOnly = false);
  bool btStepNext(TOp& op, TvxStaticKeyBstarTreeIndexPath* p, TvxBaseFilterEngine* filter);
  bool btStepPrior(TOp& op, TvxStaticKeyBstarTreeIndexPath* p, TvxBaseFilterEngine* filter);
  bool btStep(TOp& op, TvxStaticKeyBstarTreeIndexPath* p, TvxBaseFilterEngine* filter, bool forward);
  // The step inside the kept leaf (B9): true when it placed the path on the
  // next (previous) entry, false when the full step must run (nothing changed).
  bool btStepKept(TvxBaseTransaction* transaction, TvxStaticKeyBstarTreeIndexPath* p, bool forward);
  void btRefresh(TOp& op, TvxStaticKeyBstarTreeIndexPath* p);
  void btKeepLeaf(TOp& op, TvxStaticKeyBstarTreeIndexPath* p);
  // B12: the leaf a walk read last stays with its path for the next walk
  // (never for a snapshot reader).
  void btKeepWalkLeaf(TOp& op, TvxStaticKeyBstarTreeIndexPath* p);
  bool btSetToKey(TOp& op, const void* key, TvxBaseFilterEngine* keyFilter, uint8_t action,
                  TvxStaticKeyBstarTreeIndexPath* p, int64_t refNr, int32_t partialLength, int32_t fieldCount);
  bool btSeekBound(TOp& op, TvxStaticKeyBstarTreeIndexPath* p, const TvxIndexRange& r, bool start);
  // B12: a forward walk's inclusive start placed in the path's kept leaf;
  // false when the descent must find it (nothing changed).
  // `leafNode` as btSeek's.
  bool btSeekKeptLeaf(TOp& op, TvxStaticKeyBstarTreeIndexPath* p, const TvxIndexRange& r,
                      const uint8_t** leafNode = nullptr);
  // The leaf test of btSeekKeptLeaf (`inOrder`: the last walk started there).
  bool btSeekKeptLeafIn(TOp& op, TvxStaticKeyBstarTreeIndexPath* p, const TvxIndexRange& r, bool inOrder,
                        const uint8_t** leafNode);
  bool btPassesRecord(TOp& op, TvxBaseFilterEngine* recordFilter, int64_t refNr, std::vector<uint8_t>& record);
  void btIterate(TvxBaseTransaction* transaction, TvxBaseIndexPath* path, TvxBaseFilterEngine* keyFilter,
                 TvxBaseFilterEngine* recordFilter, const TvxIndexRange& rangeEnd, const TvxIndexRange& rangeStart,
                 void* context, TvxIndexRecordCallback recordCallback, TvxIndexKeyCallback keyCallback,
                 void* recordBuffer, bool forward);
  TvxStaticKeyBstarTreeIndexPath* btPathOf(TvxBaseIndexPath* path) const;
  TSearch btFullSearch(const void* key, int64_t refNr) const;

  int32_t keyLen_;   // the key engine's key length
  int32_t k_;        // stored key length K
  bool withRef_;     // entries carry reference numbers
  int32_t s_, e_, le_;
  int32_t intCap_, leafCap_;
  uint64_t random_;
  // Order words of the keys (B14); wordsDecide_ when equal words mean equal keys.
  TvxKeyOrderWords words_;
  bool wordsDecide_;
  bool refOrder_ = false;  // the reference key engine's keys: signed 64-bit numbers (B14)
  // The words' one number key field, where it makes them (B14, btNumberBound).
  TvxKeyOrderWords::TNumberWords numberWords_;
  bool numberSearch_ = false;
  TNumberLoop numberLoop_;  // where numberSearch_
  int32_t compFields_ = 0;  // fields of a composite key (a partial search over all of them is a whole one)
  TvxCompKeyEngine* comp_ = nullptr;  // the key engine, where it is a composite one (TvxKeyProbe)
  TvxKeyProbe::TShape probeShape_;    // what every search's key probe takes of comp_, worked out once
  // The leaf hint (B8): block 0 for none. Inserts into one file are made by
  // its single writer; the atomics only keep readers of a stale pair sound
  // (a pair that does not belong together fails the stamp check).
  std::atomic<uint32_t> hintLeaf_{0};
  std::atomic<uint64_t> hintStamp_{0};
  // B8a: inserts since the last one the hint served that found their key
  // outside the hinted leaf (the writer's own count, like the hint).
  std::atomic<uint32_t> hintMisses_{0};
  // The list of the blocks a change got (TOp) and its header access, lent
  // to one change at a time (changeNodesLent_) and kept between changes;
  // a change that finds them lent uses its own.
  struct TCachedNode {
    uint32_t Block;
    uint8_t* Image;
    bool Write;
  };
  std::vector<TCachedNode> changeNodes_;
  // The header access of a change, kept (holding nothing) with the list.
  std::unique_ptr<TvxBaseIndexHeaderAccess> changeHeader_;
  std::atomic<bool> changeNodesLent_{false};
  // The header access of a reading operation, kept (holding nothing)
  // between operations and lent to one of them at a time.
  std::unique_ptr<TvxBaseIndexHeaderAccess> readHeader_;
  std::atomic<bool> readHeaderLent_{false};
};

// Checks B1..B5 over the whole tree as `transaction` sees it; answers an
// empty string when they hold, else the first violation found.
std::string vxCheckBstarTree(TvxStaticKeyBstarTreeIndexEngine* engine, TvxBaseTransaction* transaction);

void vxseIndexEngineStaticKeyBstarTreeInit();
void vxseIndexEngineStaticKeyBstarTreeFini();
