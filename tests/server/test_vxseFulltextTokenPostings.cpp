// Tests of vxseFulltextTokenPostings (on stored tables), with the
// transaction work of vxsrBufferManager that it rests on.
//
// A table with a full-text index (two text fields cut at spaces, kept in a
// bit-array token index with per-field, whole-record and segment-directory
// arrays and a reverse index, and in a main-index token index). Random
// inserts, modifies (also of the location), deletes and refused inserts,
// alone or inside user transactions with nested levels rolled back or
// committed, run on a table whose bit arrays are posted and written at the
// commit and on one that writes each token at once: after every
// transaction both hold the same keys and bytes, which decode to the words
// of a model. The same holds for the main-index token keys that inserted
// records keep back until the index is read or the transaction commits,
// with reads inside transactions and nested levels. A commit of postings
// stopped by a power loss or a process kill at every write and sync leaves
// the tokens of the old records or of the new ones, never a mixture, also
// when the keys kept back fill an empty index at once. An index rebuild of
// the main-index token index takes its keys from the records through the
// full-text pipeline, whether they are loaded into the emptied index at the
// commit, written early or inserted one by one, and a rebuild stopped at
// every write and sync leaves the old index or the new one whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "fault_engine_util.h"
#include "vxllStreams.h"
#include "vxsdDataDictionaryFulltext.h"
#include "vxsdKeyEngineToken.h"
#include "vxsdTableMapperDescriptor.h"
#include "vxseFulltextEngineTable.h"
#include "vxseFulltextTokenIndexCursor.h"
#include "vxseFulltextTokenPostings.h"
#include "vxseIndexEngineStaticKeyBstarTree.h"
#include "vxsrBufferManager.h"
#include "vxsrBytes.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerTableCursor.h"
#include "vxsrServerTasks.h"
#include "vxTableStructureCheck.h"

using namespace vxtest;

namespace {

constexpr int kLoc = 0, kTitle = 1, kBody = 2;
using Bytes = std::vector<uint8_t>;
using TKeyClass = TvxBaseKeyDescriptor::TClass;

// `locale`: the table's locale (0 none); the bit-array token index
// compares with it and `flags`. `wordsTokenSize`: the units of the keys of
// the main-index token index (0: its default).
std::unique_ptr<TvxDataDictionary> DocsDictionary(uint32_t locale = 0, uint32_t flags = 0, int32_t wordsTokenSize = 0) {
  auto d = std::make_unique<TvxDataDictionary>();
  if (locale) {
    TvxLocaleDescriptor* l = d->AddLocaleDescriptor();
    l->SetLocale(locale);
    l->SetCompareFlags(flags);
  }
  TvxFieldsDescriptor& f = *d->GetFieldsDescriptor();
  f.AddField("Loc", "", vxtWord32, 0, 0, true);
  f.AddField("Title", "", vxtNullString, 60, 0, false);
  f.AddField("Body", "", vxtNullString, 120, 0, false);
  TvxMainIndicesDescriptor* ix = d->GetIndicesDescriptor();
  static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByLoc", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(kLoc);
  auto* wordKeys = static_cast<TvxMainIndexTokenKeyDescriptor*>(
      ix->AddIndex("Words", 0, nullptr, TKeyClass::Of<TvxMainIndexTokenKeyDescriptor>(), "", vxDupAllowed)
          ->GetKeyDescriptor());
  if (wordsTokenSize > 0) wordKeys->SetMaxTokenSize(wordsTokenSize);
  auto* ft = static_cast<TvxFulltextDescriptor*>(d->GetCustomDescsDescriptor()->AddCustom(
      vxFulltextName, TvxBaseCustomDescriptor::TClass::Of<TvxFulltextDescriptor>()));
  TvxFulltextIndexDescriptor* index = ft->AddFulltextIndex("", nullptr, 1);
  static_cast<TvxFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub()->Add("Title"))->SetFieldNumber(kTitle);
  static_cast<TvxFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub()->Add("Body"))->SetFieldNumber(kBody);
  static_cast<TvxWideCharSeparatorTokenFilterDescriptor*>(index->GetTokenFilterHub()->Add("Space"))
      ->SetSeparatorChar(u' ');
  auto* words = static_cast<TvxBitArrayTokenIndexDescriptor*>(index->GetTokenIndexHub()->Add("W"));
  words->SetMaxTokenSize(20);
  words->SetPerFieldIndex(true);
  words->SetPerLocationIndex(true);
  words->SetSegmentIndex(true);
  if (locale) {
    TvxLocaleDescriptor* l = words->AddLocaleDescriptor();
    l->SetLocale(locale);
    l->SetCompareFlags(flags);
  }
  static_cast<TvxMainIndexTokenIndexDescriptor*>(
      index->GetTokenIndexHub()->Add("Main", TvxBaseTokenIndexDescriptor::TClass::Of<TvxMainIndexTokenIndexDescriptor>()))
      ->SetMainIndexNumber(2);  // 0 the reference index, 1 ByLoc
  TvxTokenIndicesDescriptor* storage = ft->SetIndicesDescriptor(nullptr);
  for (const std::string& name : {words->GetIndexName(), words->GetIndexName("Reverse")})
    storage->AddIndex(name, 0, nullptr, TKeyClass::Of<TvxBitArrayTokenKeyDescriptor>(), "", vxDupNone);
  return d;
}

// The documents without their full-text index: the fields and ByLoc.
std::unique_ptr<TvxDataDictionary> PlainDocsDictionary() {
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor& f = *d->GetFieldsDescriptor();
  f.AddField("Loc", "", vxtWord32, 0, 0, true);
  f.AddField("Title", "", vxtNullString, 60, 0, false);
  f.AddField("Body", "", vxtNullString, 120, 0, false);
  static_cast<TvxCompKeyDescriptor*>(
      d->GetIndicesDescriptor()->AddIndex("ByLoc", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(kLoc);
  return d;
}

// A document: its title and body words (lower case, cut at single spaces).
struct TDoc {
  std::string Title, Body;
  bool operator==(const TDoc&) const = default;
};
using TModel = std::map<uint32_t, TDoc>;  // location -> document
void PrintTo(const TDoc& d, std::ostream* os) { *os << "{" << d.Title << " | " << d.Body << "}"; }

// A text of one-byte characters as the fields give it without a code page.
std::u16string Widened(const std::string& text) {
  std::u16string out;
  for (const char c : text) out += static_cast<char16_t>(static_cast<uint8_t>(c));
  return out;
}

// The words of a text as the token indices keep them: each cut to the
// keys' 20 units (the texts are of one-byte characters).
std::set<std::string> WordsOf(const std::string& text) {
  std::set<std::string> w;
  std::istringstream in(text);
  for (std::string s; in >> s;) w.insert(s.substr(0, 20));
  return w;
}

// The bits each forward key of the bit-array index must hold for `model`:
// per field (0 title, 1 body) and for the whole record, per segment, and
// the segments in the directory.
std::map<std::string, std::set<uint32_t>> ExpectedArrays(const TModel& model, TvxBaseKeyEngine* keys) {
  std::map<std::tuple<uint16_t, std::string, uint16_t>, std::set<uint32_t>> bits;
  for (const auto& [at, doc] : model) {
    const uint32_t loc = at;
    const std::set<std::string> title = WordsOf(doc.Title), body = WordsOf(doc.Body);
    auto add = [&](const std::string& w, uint16_t field) {
      bits[{vxLocationSegment(loc), w, field}].insert(vxLocationBit(loc));
      bits[{vxSegmentDirectory, w, field}].insert(vxLocationSegment(loc));
    };
    for (const std::string& w : title) add(w, 0);
    for (const std::string& w : body) add(w, 1);
    for (const std::string& w : title) add(w, vxWholeRecordField);
    for (const std::string& w : body) add(w, vxWholeRecordField);
  }
  std::map<std::string, std::set<uint32_t>> out;
  std::string key(static_cast<size_t>(keys->GetKeyLength()), '\0');
  for (const auto& [k, set] : bits) {
    const auto& [segment, word, field] = k;
    keys->BuildTokenKey(segment, Widened(word), field, key.data());
    out[key] = set;
  }
  return out;
}

// Every key of an index with the bytes of its array.
using TDump = std::map<std::string, Bytes>;

// Waits for a background task to end, frees it and answers its result.
int32_t TaskResult(TvxAbstractTaskInfo* task) {
  bool finished = false;
  TvxTaskStatus status;
  while (task->GetStatus(finished, status) == 0 && !finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  task->Free();
  return status.Result;
}

class PostingsSite {
 public:
  explicit PostingsSite(TvxServerTableCursor* c) : c_(c) {}
  TvxFulltextTableEngine* Table() const {
    return static_cast<TvxFulltextTableEngine*>(c_->GetTable()->GetFulltextEngine());
  }
  TvxBitArrayTokenIndexTableEngine* Bits() const {
    return static_cast<TvxBitArrayTokenIndexTableEngine*>(Table()->GetIndex(0)->GetTokenIndexHub()->Item(0));
  }
  // As `transaction` sees them (null: as committed).
  TDump Dump(TvxBaseIndexEngine* index, TvxBaseTransaction* transaction = nullptr) const {
    TDump dump;
    TvxBaseBlobEngine* blobs = Table()->GetBlobEngine();
    auto path = index->CreatePath();
    path->SetToBegin();
    const auto length = static_cast<size_t>(index->GetKeyEngine()->GetKeyLength());
    while (index->GetNext(transaction, path.get(), nullptr)) {
      const auto blob = static_cast<uint64_t>(path->GetRefNr());
      int32_t size = 0;
      EXPECT_EQ(blobs->BlobGetLength(transaction, size, nullptr, nullptr, blob), 0);
      TvxMemoryStream m;
      EXPECT_EQ(blobs->BlobRead(transaction, 0, m, nullptr, nullptr, size, blob), 0);
      const auto* p = static_cast<const uint8_t*>(m.GetMemory());
      dump[std::string(reinterpret_cast<const char*>(path->GetKey()), length)] = Bytes(p, p + m.GetSize());
    }
    return dump;
  }
  // The main-index token index ("Words") and the keeper of its keys.
  TvxBaseIndexEngine* Words() const { return c_->GetTable()->GetIndicesEngine()->Index(2); }
  TvxTokenKeyPostings* Keys() const { return dynamic_cast<TvxTokenKeyPostings*>(Words()->ieGetDeferredKeys()); }
  // Its entries as `transaction` sees them (null: as committed), each key
  // with the location of the record it points to, sorted (reference
  // numbers depend on where the records landed); the tree's invariants are
  // checked on the way.
  std::vector<std::pair<std::string, uint32_t>> WordEntries(TvxBaseTransaction* transaction = nullptr) const {
    std::vector<std::pair<std::string, uint32_t>> out;
    auto path = Words()->CreatePath();
    path->SetToBegin();
    const auto length = static_cast<size_t>(Words()->GetKeyEngine()->GetKeyLength());
    Bytes r(static_cast<size_t>(Fields()->GetRecordLength()));
    while (Words()->GetNext(transaction, path.get(), nullptr)) {
      c_->GetTable()->GetRecordEngine()->RecordGet(transaction, r.data(), static_cast<uint64_t>(path->GetRefNr()));
      TvxVariant loc;
      Fields()->GetFieldAsVariant(r.data(), kLoc, loc);
      out.emplace_back(std::string(reinterpret_cast<const char*>(path->GetKey()), length),
                       static_cast<uint32_t>(loc.AsInt64()));
    }
    EXPECT_EQ(vxCheckBstarTree(static_cast<TvxStaticKeyBstarTreeIndexEngine*>(Words()), transaction), "");
    std::sort(out.begin(), out.end());
    return out;
  }
  // The decoded forward arrays (as ExpectedArrays builds them).
  std::map<std::string, std::set<uint32_t>> Arrays() const {
    std::map<std::string, std::set<uint32_t>> out;
    for (const auto& [key, bytes] : Dump(Bits()->GetForwardIndex())) {
      const std::vector<uint32_t> bits = vxReadBitArrayBlob(bytes.data(), bytes.size());
      out[key] = std::set<uint32_t>(bits.begin(), bits.end());
    }
    return out;
  }
  // The locations of `word` through the main-index token index.
  std::set<uint32_t> Lookup(const std::string& word) const {
    std::set<uint32_t> locs;
    EXPECT_EQ(c_->SwitchToIndex("Words", -1, false), 0);
    auto* keys = dynamic_cast<TvxMainIndexTokenKeyEngine*>(c_->GetCurrentIndex()->GetKeyEngine());
    Bytes key(static_cast<size_t>(keys->GetKeyLength()));
    keys->BuildTokenKey(0, Widened(word), 0, key.data());
    EXPECT_EQ(c_->SetRange(1, 0, false, key.data(), true, 1, 0, false, key.data(), true), 0) << PendingText();
    EXPECT_EQ(c_->SetToBegin(), 0);
    Bytes r(static_cast<size_t>(Fields()->GetRecordLength()));
    while (c_->RecordGetNext(0, r.data()) == 0) {
      TvxVariant v;
      Fields()->GetFieldAsVariant(r.data(), kLoc, v);
      locs.insert(static_cast<uint32_t>(v.AsInt64()));
    }
    EXPECT_EQ(c_->ResetRange(), 0);
    return locs;
  }
  TvxFieldsDescriptor* Fields() const { return c_->GetTableDescriptor()->GetFieldsDescriptor(); }
  Bytes Record(uint32_t loc, const TDoc& doc) const {
    Bytes r(static_cast<size_t>(Fields()->GetRecordLength()));
    Fields()->InitRecord(r.data());
    Fields()->SetRecordFieldAsVariant(r.data(), kLoc, TvxVariant(static_cast<int64_t>(loc)));
    if (!doc.Title.empty()) Fields()->SetRecordFieldAsVariant(r.data(), kTitle, TvxVariant::AnsiString(doc.Title));
    if (!doc.Body.empty()) Fields()->SetRecordFieldAsVariant(r.data(), kBody, TvxVariant::AnsiString(doc.Body));
    return r;
  }
  bool Seek(uint32_t loc) const {
    Bytes k = Record(loc, {});
    return c_->SwitchToIndex("ByLoc", -1, false) == 0 && c_->SetToKey(0, 1, 0, true, k.data()) == 0 &&
           c_->RecordGetNext(0, k.data()) == 0;
  }
  int32_t Insert(uint32_t loc, const TDoc& doc) const {
    Bytes r = Record(loc, doc);
    return c_->RecordInsert(0, r.data());
  }
  int32_t Modify(uint32_t loc, uint32_t newLoc, const TDoc& doc) const {
    if (!Seek(loc)) return -1;
    Bytes r = Record(newLoc, doc);
    return c_->RecordModify(r.data(), true);
  }
  int32_t Delete(uint32_t loc) const { return Seek(loc) ? c_->RecordDelete(nullptr) : -1; }
  // Every record of the table.
  TModel Records() const {
    TModel m;
    EXPECT_EQ(c_->SwitchToIndex("ByLoc", -1, false), 0);
    c_->SetToBegin();
    Bytes r(static_cast<size_t>(Fields()->GetRecordLength()));
    while (c_->RecordGetNext(0, r.data()) == 0) {
      TvxVariant loc, title, body;
      Fields()->GetFieldAsVariant(r.data(), kLoc, loc);
      Fields()->GetFieldAsVariant(r.data(), kTitle, title);
      Fields()->GetFieldAsVariant(r.data(), kBody, body);
      m[static_cast<uint32_t>(loc.AsInt64())] = {title.IsNull() ? "" : title.AsString(),
                                                 body.IsNull() ? "" : body.AsString()};
    }
    return m;
  }

 private:
  TvxServerTableCursor* c_;
};

// Words "w0".."w39", some far more frequent than others; with `accents`
// also spelt "\xE80".."\xE839" (e grave, which a comparison that ignores
// diacritics takes for "e"); with `longWords` (without accents) one in
// eight spelt "wlongerthaneight0".. instead, tokens that share their first
// eight units.
class Texts {
 public:
  explicit Texts(uint32_t seed, bool accents = false, bool longWords = false)
      : rng_(seed), accents_(accents), longWords_(longWords) {}
  std::string Text(int max) {
    std::string t;
    const int n = static_cast<int>(rng_() % static_cast<uint32_t>(max + 1));
    for (int i = 0; i < n; ++i) {
      const uint32_t r = rng_() % 40;
      const char* head = !accents_ ? (longWords_ && r % 8 == 5 ? "wlongerthaneight" : "w") : rng_() % 2 ? "e" : "\xE8";
      t += (t.empty() ? "" : " ") + std::string(head) + std::to_string(r * r / 40);
    }
    return t;
  }
  TDoc Doc() { return {Text(3), Text(6)}; }
  uint32_t Next() { return rng_(); }
  // Locations in three segments, most in the first.
  uint32_t Location() {
    const uint32_t r = rng_() % 100;
    return r < 80 ? r * 3 : r < 95 ? 524288 + r : 3 * 524288 + r % 4;
  }

 private:
  std::mt19937 rng_;
  bool accents_;
  bool longWords_;
};

// One random change made alike on two tables - an insert (half of them),
// a modify (now and then of the body only, or to a new location) or a
// delete - with the model following when it succeeds; both must answer
// the same. Answers whether it succeeded.
bool RandomChange(Texts& texts, const PostingsSite& a, const PostingsSite& b, TModel& m) {
  const uint32_t kind = texts.Next() % 10;
  const uint32_t loc = texts.Location();
  int32_t ra = 0, rb = 0;
  if (kind < 5 || m.empty()) {
    const TDoc doc = texts.Doc();
    ra = a.Insert(loc, doc);
    rb = b.Insert(loc, doc);
    if (ra == 0) m[loc] = doc;
  } else {
    auto it = m.begin();
    std::advance(it, static_cast<long>(texts.Next() % m.size()));
    const uint32_t at = it->first;
    if (kind < 8) {
      // A new text; now and then at a new location (every token moves).
      const uint32_t to = kind == 7 ? loc : at;
      TDoc doc = texts.Doc();
      if (kind == 6) doc.Title = it->second.Title;  // only some words change
      ra = a.Modify(at, to, doc);
      rb = b.Modify(at, to, doc);
      if (ra == 0) {
        m.erase(at);
        m[to] = doc;
      }
    } else {
      ra = a.Delete(at);
      rb = b.Delete(at);
      if (ra == 0) m.erase(at);
    }
  }
  EXPECT_EQ(ra, rb) << PendingText();
  return ra == 0;
}

// The bit arrays and main-index keys of `site` are exactly those of `records`.
void CheckTokens(const PostingsSite& site, const TModel& records) {
  EXPECT_EQ(site.Arrays(), ExpectedArrays(records, site.Bits()->GetForwardIndex()->GetKeyEngine()))
      << "the bit arrays of the records found";
  EXPECT_EQ(site.Dump(site.Bits()->GetReverseIndex()).size(), site.Dump(site.Bits()->GetForwardIndex()).size())
      << "a reverse key for every forward key";
  size_t keys = 0;
  for (int n = 0; n < 80; ++n) {
    const std::string w = (n < 40 ? "w" : "wlongerthaneight") + std::to_string(n % 40);
    std::set<uint32_t> expected;
    for (const auto& [loc, doc] : records)
      if (WordsOf(doc.Title + " " + doc.Body).count(w)) expected.insert(loc);
    EXPECT_EQ(site.Lookup(w), expected) << w;
    keys += expected.size();
  }
  EXPECT_EQ(site.WordEntries().size(), keys) << "a main-index key for each word of each record, no other";
}

class TokenPostingsTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Folder();
  }
  void TearDown() override {
    for (TvxAbstractCursor* c : cursors_) c->Free();
    vxBitArrayPostingsEnabled = true;
    vxTokenKeyPostingsEnabled = true;
    ServerFixture::TearDown();
  }
  // A new table, opened (its token index engines built) with bit-array
  // postings or without, with main-index token keys kept back or not.
  TvxServerTableCursor* Open(const std::string& name, bool postings, uint32_t locale = 0, uint32_t flags = 0,
                             bool keys = true, int32_t wordsTokenSize = 0) {
    auto d = DocsDictionary(locale, flags, wordsTokenSize);
    EXPECT_EQ(database_->CreateTable(false, name, "", d.get(), 0, false), 0) << PendingText();
    vxBitArrayPostingsEnabled = postings;
    vxTokenKeyPostingsEnabled = keys;
    TvxAbstractCursor* c = nullptr;
    EXPECT_EQ(database_->OpenTable(c, name, "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                   vxtest::kFarTimeout, false),
              0)
        << PendingText();
    vxBitArrayPostingsEnabled = true;
    vxTokenKeyPostingsEnabled = true;
    cursors_.push_back(c);
    return static_cast<TvxServerTableCursor*>(c);
  }
  // One random round: a change in a transaction of its own, or a
  // transaction of changes - half of them with a nested level inside,
  // rolled back or committed - itself committed or rolled back. `inside`
  // sees each level after its changes, with the model as that level has it.
  void RandomRound(Texts& texts, TModel& model, const std::function<void(TModel&)>& change,
                   const std::function<void(const TModel&)>& inside, int& rolledBack) {
    TvxAbstractTransContext* tx = database_->GetTransContext();
    const uint32_t shape = texts.Next() % 6;
    if (shape == 0) {
      change(model);
      return;
    }
    // Ends the current level: rolled back, or committed (`into` takes the level's model).
    auto end = [&](bool rollback, TModel& into, const TModel& level) {
      if (rollback) {
        ASSERT_EQ(tx->Rollback(), 0);
        ++rolledBack;
        return;
      }
      ASSERT_EQ(tx->Commit(), 0) << PendingText();
      into = level;
    };
    ASSERT_EQ(tx->StartTransaction(false, false), 0);
    TModel m = model;
    for (int i = texts.Next() % 8; i >= 0; --i) change(m);
    inside(m);
    if (shape >= 3) {
      ASSERT_EQ(tx->StartTransaction(false, false), 0);
      TModel inner = m;
      for (int i = texts.Next() % 6; i >= 0; --i) change(inner);
      inside(inner);
      for (int i = texts.Next() % 3; i >= 0; --i) change(inner);
      end(shape == 3, m, inner);
      inside(m);
      for (int i = texts.Next() % 3; i >= 0; --i) change(m);
    }
    end(shape == 5, model, m);
  }
  TvxBaseTransaction* Transaction() const {
    return static_cast<TvxServerTransContext*>(database_->GetTransContext())->GetTransaction();
  }
  std::vector<TvxAbstractCursor*> cursors_;
};

// Tables without a locale (their token keys compare by units), with one
// that ignores diacritics (one token key stands for several spellings), and
// postings written early, after every record change of a transaction's
// outermost level (a budget of 1 byte); and the diacritics case with the
// bits set past the arrays' ends always taken in array by array.
struct TRandomCase {
  const char* Name;
  uint32_t Locale, Flags;
  size_t Budget;  // 0: the engine's
  bool ByEntry = false;  // pending bits always taken in array by array
};
void PrintTo(const TRandomCase& c, std::ostream* os) { *os << c.Name; }
class TokenPostingsRandomTest : public TokenPostingsTest, public ::testing::WithParamInterface<TRandomCase> {
 protected:
  void SetUp() override {
    TokenPostingsTest::SetUp();
    if (GetParam().ByEntry) vxBitArrayPendingByEntryFrom = 0;
  }
  void TearDown() override {
    vxBitArrayPostingsBudget = bits_;
    vxTokenKeyPostingsBudget = keys_;
    vxBitArrayPendingByEntryFrom = byEntry_;
    TokenPostingsTest::TearDown();
  }
  const size_t bits_ = vxBitArrayPostingsBudget, keys_ = vxTokenKeyPostingsBudget,
               byEntry_ = vxBitArrayPendingByEntryFrom;
};

// The same random changes on a table that posts its bit arrays and on one
// that writes each token at once: after every transaction the two hold the
// same forward and reverse keys with the same array bytes and the same
// records; without a locale the arrays hold the words of the model and the
// main-index token index finds them.
TEST_P(TokenPostingsRandomTest, RandomChangesMatchThePerTokenPathAndAModel) {
  const TRandomCase& lc = GetParam();
  const bool exact = lc.Locale == 0;  // the model compares words by their units
  if (lc.Budget) vxBitArrayPostingsBudget = lc.Budget;
  const PostingsSite posted(Open("Posted", true, lc.Locale, lc.Flags)),
      direct(Open("Direct", false, lc.Locale, lc.Flags));
  ASSERT_NE(posted.Bits()->GetPostings(), nullptr);
  ASSERT_EQ(direct.Bits()->GetPostings(), nullptr);
  Texts texts(2026, !exact, exact);
  TModel model;
  int changes = 0, refused = 0, rolledBack = 0;

  // One change on both tables; the model follows when it succeeds.
  auto change = [&](TModel& m) { ++(RandomChange(texts, posted, direct, m) ? changes : refused); };
  auto check = [&](int round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(posted.Bits()->GetPostings()->OpenSets(), 0u) << "the change set went with its transaction";
    const TDump forward = posted.Dump(posted.Bits()->GetForwardIndex());
    EXPECT_EQ(forward, direct.Dump(direct.Bits()->GetForwardIndex()));
    EXPECT_EQ(posted.Dump(posted.Bits()->GetReverseIndex()), direct.Dump(direct.Bits()->GetReverseIndex()));
    EXPECT_EQ(posted.Records(), model);
    EXPECT_EQ(direct.Records(), model);
    if (!exact) return;
    EXPECT_EQ(posted.Arrays(), ExpectedArrays(model, posted.Bits()->GetForwardIndex()->GetKeyEngine()));
    for (const std::string w : {"w0", "w3", "w20", "w38", "wlongerthaneight21"}) {
      std::set<uint32_t> expected;
      for (const auto& [loc, doc] : model)
        if (WordsOf(doc.Title + " " + doc.Body).count(w)) expected.insert(loc);
      EXPECT_EQ(posted.Lookup(w), expected) << w;
      EXPECT_EQ(direct.Lookup(w), expected) << w;
    }
  };

  // Written early (a budget of 1 byte): on a transaction's outermost level
  // the arrays are already those the per-token path wrote.
  auto inside = [&](const TModel&) {
    if (lc.Budget != 1 || Transaction()->GetCurrentLevel()->GetLevelNo() != 0) return;
    EXPECT_EQ(posted.Dump(posted.Bits()->GetForwardIndex(), Transaction()),
              direct.Dump(direct.Bits()->GetForwardIndex(), Transaction()));
  };
  for (int round = 0; round < 120 && !HasFailure(); ++round) {
    RandomRound(texts, model, change, inside, rolledBack);
    check(round);
  }
  EXPECT_GT(changes, 300);
  EXPECT_GT(refused, 20) << "inserts at a taken location fail and leave no token";
  EXPECT_GT(rolledBack, 20);
  EXPECT_GT(model.size(), 30u);

  // Read back by new cursors after the tables were closed: whole, the
  // records of the model, and the same arrays and token keys on both sides.
  for (TvxAbstractCursor* c : cursors_) c->Free();
  cursors_.clear();
  std::vector<TDump> arrays;
  std::vector<std::vector<std::pair<std::string, uint32_t>>> entries;
  for (const char* name : {"Posted", "Direct"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CheckTableStructure(engine_.get(), database_, name), "");
    TvxAbstractCursor* c = nullptr;
    ASSERT_EQ(database_->OpenTable(c, name, "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared,
                                   vxtest::kFarTimeout, false),
              0)
        << PendingText();
    cursors_.push_back(c);
    const PostingsSite site(static_cast<TvxServerTableCursor*>(c));
    EXPECT_EQ(site.Records(), model);
    arrays.push_back(site.Dump(site.Bits()->GetForwardIndex()));
    entries.push_back(site.WordEntries());
    if (exact) CheckTokens(site, model);
  }
  EXPECT_EQ(arrays.front(), arrays.back());
  EXPECT_EQ(entries.front(), entries.back());
}

// Documents of up to about forty-five words from a small vocabulary (words met
// in many documents, words that share their first four units, words of
// more than eight units, words past the keys'
// 20 units that the indices cut to one token, words with a character
// beyond ASCII) are inserted, changed and deleted in transactions, every
// fifth rolled back, on a table that keeps its tokens back until the
// commit. After each transaction the bit arrays and the lookups of the
// main index answer as the model of the committed documents.
TEST_F(TokenPostingsTest, RandomDocumentsOfManyWordsAnswerTheirLookupsAsTheModel) {
  const PostingsSite site(Open("Docs", true));
  TvxAbstractTransContext* tx = database_->GetTransContext();
  std::mt19937 rng(4242);
  const auto word = [&rng]() -> std::string {
    const uint32_t r = rng() % 40, n = r * r / 40;
    switch (rng() % 8) {
      case 0: return "wlongerthaneight" + std::to_string(n % 7);
      case 1: return "wpastthekeysunitsareall" + std::to_string(n);  // one token, cut to 20
      case 2: return "\xE8t" + std::to_string(n % 5);
      case 3: return "wmid" + std::to_string(n);  // five or six units, the first four shared
      default: return "w" + std::to_string(rng() % 60);
    }
  };
  // A dense document fills its fields with short words (often more than 32
  // distinct ones a record).
  const auto text = [&](size_t room, bool dense) {
    std::string t;
    for (int i = dense ? 60 : static_cast<int>(rng() % 45); i > 0; --i) {
      const std::string w = dense ? "w" + std::to_string(rng() % 100) : word();
      if (t.size() + w.size() + 1 >= room) break;
      t += (t.empty() ? "" : " ") + w;
    }
    return t;
  };
  const auto doc = [&] {
    const bool dense = rng() % 4 == 0;
    return TDoc{text(60, dense), text(120, dense)};
  };
  TModel model;
  uint32_t next = 0;
  size_t big = 0;
  for (int round = 0; round < 40 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(tx->StartTransaction(false, false), 0);
    TModel m = model;
    for (int i = 0; i < 40; ++i) {
      const uint32_t kind = rng() % 10;
      if (kind < 6 || m.empty()) {
        // Mostly rising locations, now and then one in the second segment.
        const uint32_t at = kind == 0 ? 524288 + next : next;
        next += 1 + rng() % 3;
        const TDoc d = doc();
        big += WordsOf(d.Title + " " + d.Body).size() > 32;
        ASSERT_EQ(site.Insert(at, d), 0) << PendingText();
        m[at] = d;
        continue;
      }
      auto it = m.begin();
      std::advance(it, static_cast<long>(rng() % m.size()));
      if (kind < 9) {
        const TDoc d = doc();
        ASSERT_EQ(site.Modify(it->first, it->first, d), 0) << PendingText();
        it->second = d;
      } else {
        ASSERT_EQ(site.Delete(it->first), 0) << PendingText();
        m.erase(it);
      }
    }
    if (round % 5 == 4) {
      ASSERT_EQ(tx->Rollback(), 0);
    } else {
      ASSERT_EQ(tx->Commit(), 0) << PendingText();
      model = m;
    }
    EXPECT_EQ(site.Arrays(), ExpectedArrays(model, site.Bits()->GetForwardIndex()->GetKeyEngine()));
    for (int k = 0; k < 6; ++k) {
      const std::string w = WordsOf(word()).begin()->data();
      std::set<uint32_t> expected;
      for (const auto& [loc, d] : model)
        if (WordsOf(d.Title + " " + d.Body).count(w)) expected.insert(loc);
      EXPECT_EQ(site.Lookup(w), expected) << w;
    }
  }
  EXPECT_EQ(site.Records(), model);
  EXPECT_GT(big, 10u) << "documents of more than 32 distinct words";
}

// ---- main-index token keys kept back ----------------------------------------------------------------


// The same random changes on a table that keeps the
// main-index token keys of inserted records back and on one that inserts
// each key at once, in transactions with nested levels rolled back or
// committed; now and then a lookup or a walk of the index inside a
// transaction or a nested level writes the keys held back there (a rollback
// of that level holds them back again). Whenever the two are read they
// hold the same entries - keys and reference numbers - and the lookups
// find the same records; after every transaction no keys are held back and
// without a locale the lookups find the words of the model.
TEST_P(TokenPostingsRandomTest, KeptMainIndexKeysMatchThePerTokenPathAlsoWhenReadInside) {
  const TRandomCase& lc = GetParam();
  const bool exact = lc.Locale == 0;
  if (lc.Budget) vxTokenKeyPostingsBudget = lc.Budget;
  const PostingsSite kept(Open("Kept", true, lc.Locale, lc.Flags)),
      direct(Open("Direct", true, lc.Locale, lc.Flags, false));
  ASSERT_NE(kept.Keys(), nullptr);
  ASSERT_EQ(direct.Keys(), nullptr);
  Texts texts(4711, !exact);
  TModel model;
  int changes = 0, refused = 0, rolledBack = 0, reads = 0;

  auto change = [&](TModel& m) { ++(RandomChange(texts, kept, direct, m) ? changes : refused); };
  // A read of both tables as `t` sees them; with a model, the lookups must find its words.
  auto read = [&](TvxBaseTransaction* t, const TModel* m) {
    ++reads;
    EXPECT_EQ(kept.WordEntries(t), direct.WordEntries(t));
    for (const std::string w : {"w1", "w9", "w25"}) {
      const std::string word = exact ? w : "e" + w.substr(1);
      const std::set<uint32_t> found = kept.Lookup(word);
      EXPECT_EQ(found, direct.Lookup(word)) << word;
      if (!m || !exact) continue;
      std::set<uint32_t> expected;
      for (const auto& [loc, doc] : *m)
        if (WordsOf(doc.Title + " " + doc.Body).count(w)) expected.insert(loc);
      EXPECT_EQ(found, expected) << w;
    }
  };
  auto maybeRead = [&](const TModel& m) {
    if (texts.Next() % 3 == 0) read(Transaction(), &m);
  };

  for (int round = 0; round < 120 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RandomRound(texts, model, change, maybeRead, rolledBack);
    EXPECT_EQ(kept.Keys()->OpenSets(), 0u) << "the change set went with its transaction";
    EXPECT_EQ(kept.Records(), model);
    read(nullptr, &model);
  }
  EXPECT_GT(changes, 400);
  EXPECT_GT(refused, 20);
  EXPECT_GT(rolledBack, 20);
  EXPECT_GT(reads, 150);
  EXPECT_GT(model.size(), 30u);
}

INSTANTIATE_TEST_SUITE_P(, TokenPostingsRandomTest,
                         ::testing::Values(TRandomCase{"NoLocale", 0, 0, 0},
                                           TRandomCase{"IgnoreDiacritics", 0x0409, TvxLocaleDescriptor::kIgnoreNonSpace, 0},
                                           TRandomCase{"WrittenEarly", 0, 0, 1},
                                           TRandomCase{"TakenArrayByArray", 0x0409,
                                                       TvxLocaleDescriptor::kIgnoreNonSpace, 0, true}),
                         [](const ::testing::TestParamInfo<TRandomCase>& info) { return info.param.Name; });

// The first fill of the main-index token index builds it bottom-up from
// the keys held back, each key copied into its leaf entry: for keys of
// every size (the tokens' units, longer tokens cut to them) the entries
// are those the per-token path inserts, and a lookup finds its records.
TEST_F(TokenPostingsTest, KeysOfEverySizeLoadedIntoAnEmptyIndexAreThoseOfThePerTokenPath) {
  // Units of the keys: 2 + 2 x units bytes, short of 8, up to 16, 32, 64 and past it.
  for (const int32_t units : {1, 3, 5, 7, 12, 15, 25, 31, 40}) {
    SCOPED_TRACE("units " + std::to_string(units));
    const std::string n = std::to_string(units);
    const PostingsSite kept(Open("Kept" + n, true, 0, 0, true, units)),
        direct(Open("Direct" + n, true, 0, 0, false, units));
    ASSERT_NE(kept.Keys(), nullptr);
    ASSERT_EQ(direct.Keys(), nullptr);
    TvxAbstractTransContext* tx = database_->GetTransContext();
    ASSERT_EQ(tx->StartTransaction(false, false), 0);
    const TDoc docs[] = {{"a ab abc", "abcdefghijklmnopqrstuvwxyz0123456789abcdefgh z"},
                         {"abcdefg abcdefgh", "abcdefghijklmnop a zz abcdefghijklmnopqrstuvwxyz0123"},
                         {"zz ab", "abcdefghijklmnopqrstuvwxyz0123456789abcdefghij q"}};
    for (uint32_t loc = 0; loc < 3; ++loc) {
      ASSERT_EQ(kept.Insert(loc, docs[loc]), 0) << PendingText();
      ASSERT_EQ(direct.Insert(loc, docs[loc]), 0) << PendingText();
    }
    ASSERT_EQ(tx->Commit(), 0) << PendingText();
    const auto entries = kept.WordEntries();
    EXPECT_EQ(entries, direct.WordEntries());
    EXPECT_GE(entries.size(), 7u);  // with one unit: a, z | a, z | z, a, q
    // A word is cut to the keys' units as the tokens are ("z" of one unit).
    EXPECT_EQ(kept.Lookup("zz"), (units == 1 ? std::set<uint32_t>{0, 1, 2} : std::set<uint32_t>{1, 2}));
  }
}

// A read inside a nested level writes the keys held back there, those of
// the outer level too; rolling the nested level back holds the outer
// level's keys back again (they are written at the commit), and drops its own.
TEST_F(TokenPostingsTest, KeysWrittenForAReadInANestedLevelComeBackWhenItRollsBack) {
  const PostingsSite site(Open("Docs", true));
  TvxAbstractTransContext* tx = database_->GetTransContext();
  ASSERT_EQ(tx->StartTransaction(false, false), 0);
  ASSERT_EQ(site.Insert(1, {"alpha", ""}), 0);
  EXPECT_TRUE(site.WordEntries().empty());
  ASSERT_EQ(tx->StartTransaction(false, false), 0);
  ASSERT_EQ(site.Insert(2, {"alpha beta", ""}), 0);
  EXPECT_EQ(site.Lookup("alpha"), (std::set<uint32_t>{1, 2})) << "the read finds every key of the transaction";
  ASSERT_EQ(tx->Rollback(), 0);
  EXPECT_EQ(site.Keys()->OpenSets(), 1u) << "the outer level's keys are held back again";
  ASSERT_EQ(site.Insert(3, {"beta", ""}), 0);
  ASSERT_EQ(tx->Commit(), 0) << PendingText();
  EXPECT_EQ(site.Keys()->OpenSets(), 0u);
  EXPECT_EQ(site.Lookup("alpha"), (std::set<uint32_t>{1}));
  EXPECT_EQ(site.Lookup("beta"), (std::set<uint32_t>{3}));
  EXPECT_EQ(site.WordEntries().size(), 2u);
}

// Keys of one record that the index takes for one (the dictionary gives
// key and token index one comparison, so only a token cut after a high
// surrogate makes them) fail the record with 9729, as the index refuses the
// second of them, and nothing of the record is kept; keys of one word in
// different records are kept.
TEST_F(TokenPostingsTest, KeysOfOneRecordThatClashAreRefusedAndNoneIsKept) {
  const PostingsSite site(Open("Docs", true));
  TvxTokenKeyPostings* keys = site.Keys();
  ASSERT_NE(keys, nullptr);
  TvxBaseKeyEngine* engine = site.Words()->GetKeyEngine();
  const size_t stride = keys->Stride();
  auto entries = [&](std::vector<std::pair<std::u16string, int64_t>> words) {
    Bytes e(words.size() * stride);
    for (size_t i = 0; i < words.size(); ++i) {
      engine->BuildTokenKey(0, words[i].first, 0, e.data() + i * stride);
      vxsr::PutU64(e.data() + i * stride + stride - 8, static_cast<uint64_t>(words[i].second));
    }
    return e;
  };
  TvxAbstractTransContext* tx = database_->GetTransContext();
  ASSERT_EQ(tx->StartTransaction(false, false), 0);
  TvxBaseTransaction* t = static_cast<TvxServerTransContext*>(tx)->GetTransaction();
  // 19 units and a high surrogate: the key keeps the 19.
  const std::u16string cut = std::u16string(19, u'a') + u'\xD800';
  const Bytes clash = entries({{u"b", 7}, {std::u16string(19, u'a'), 7}, {cut, 7}});
  try {
    keys->Post(t, clash.data(), 3);
    ADD_FAILURE() << "not refused";
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 9729);
  }
  EXPECT_EQ(keys->OpenSets(), 0u) << "nothing kept";
  const Bytes fine = entries({{u"b", 7}, {u"b", 8}});
  keys->Post(t, fine.data(), 1);
  keys->Post(t, fine.data() + stride, 1);
  EXPECT_EQ(keys->OpenSets(), 1u);
  ASSERT_EQ(tx->Rollback(), 0);
  EXPECT_EQ(keys->OpenSets(), 0u);
}

// A new record's keys are kept without a comparison among themselves when
// its tokens are distinct and none ends with a high surrogate; a token cut
// after one (its key drops the surrogate) still clashes with the token
// without it, and the record is refused with 9729 through the cursor, as
// the index refuses it, with nothing kept. Records whose tokens differ
// only in that unit elsewhere, or not at all, go in and are found.
TEST_F(TokenPostingsTest, ARecordWhoseTokenKeyDropsAHighSurrogateIsRefusedThroughTheCursor) {
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor& f = *d->GetFieldsDescriptor();
  f.AddField("Loc", "", vxtWord32, 0, 0, true);
  f.AddField("Text", "", vxtWideString, 120, 0, false);
  TvxMainIndicesDescriptor* ix = d->GetIndicesDescriptor();
  static_cast<TvxCompKeyDescriptor*>(ix->AddIndex("ByLoc", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(0);
  ix->AddIndex("Words", 0, nullptr, TKeyClass::Of<TvxMainIndexTokenKeyDescriptor>(), "", vxDupAllowed);
  auto* ft = static_cast<TvxFulltextDescriptor*>(d->GetCustomDescsDescriptor()->AddCustom(
      vxFulltextName, TvxBaseCustomDescriptor::TClass::Of<TvxFulltextDescriptor>()));
  TvxFulltextIndexDescriptor* index = ft->AddFulltextIndex("", nullptr, 1);
  static_cast<TvxFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub()->Add("Text"))->SetFieldNumber(1);
  static_cast<TvxWideCharSeparatorTokenFilterDescriptor*>(index->GetTokenFilterHub()->Add("Space"))
      ->SetSeparatorChar(u' ');
  static_cast<TvxMainIndexTokenIndexDescriptor*>(
      index->GetTokenIndexHub()->Add("Main", TvxBaseTokenIndexDescriptor::TClass::Of<TvxMainIndexTokenIndexDescriptor>()))
      ->SetMainIndexNumber(2);
  ASSERT_EQ(database_->CreateTable(false, "Wide", "", d.get(), 0, false), 0) << PendingText();
  TvxAbstractCursor* c = nullptr;
  ASSERT_EQ(database_->OpenTable(c, "Wide", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                 vxtest::kFarTimeout, false),
            0)
      << PendingText();
  cursors_.push_back(c);
  TvxFieldsDescriptor* fields = c->GetTableDescriptor()->GetFieldsDescriptor();
  auto insert = [&](uint32_t loc, const std::u16string& text) {
    Bytes r(static_cast<size_t>(fields->GetRecordLength()));
    fields->InitRecord(r.data());
    fields->SetRecordFieldAsVariant(r.data(), 0, TvxVariant(static_cast<int64_t>(loc)));
    Bytes units(static_cast<size_t>(fields->GetField(1)->GetLength()), 0);
    for (size_t i = 0; i < text.size() && 2 * i + 2 < units.size(); ++i) vxsr::PutU16(units.data() + 2 * i, text[i]);
    fields->SetRecordField(1, r.data(), units.data());
    return c->RecordInsert(0, r.data());
  };
  const std::u16string plain(19, u'a'), cut = plain + u'\xD800', other = std::u16string(18, u'a') + u'\xD800';
  TvxAbstractTransContext* tx = database_->GetTransContext();
  ASSERT_EQ(tx->StartTransaction(false, false), 0);
  EXPECT_EQ(insert(1, plain + u' ' + cut), 9729) << "the keys of one record clash";
  EXPECT_EQ(insert(2, plain + u" b"), 0);
  EXPECT_EQ(insert(3, other + u' ' + plain), 0) << "the surrogate cut from a shorter token: no clash";
  EXPECT_EQ(insert(4, cut + u" c"), 0);
  ASSERT_EQ(tx->Commit(), 0) << PendingText();
  // The word of 19 units: in records 2, 3 and 4 (the cut token of 4 is it);
  // record 1 is not there.
  ASSERT_EQ(c->SwitchToIndex("Words", -1, false), 0);
  auto* keys = static_cast<TvxMainIndexTokenKeyEngine*>(
      static_cast<TvxServerTableCursor*>(c)->GetCurrentIndex()->GetKeyEngine());
  Bytes key(static_cast<size_t>(keys->GetKeyLength()));
  keys->BuildTokenKey(0, plain, 0, key.data());
  ASSERT_EQ(c->SetRange(1, 0, false, key.data(), true, 1, 0, false, key.data(), true), 0);
  c->SetToBegin();
  std::set<int64_t> found;
  Bytes r(static_cast<size_t>(fields->GetRecordLength()));
  while (c->RecordGetNext(0, r.data()) == 0) {
    TvxVariant loc;
    fields->GetFieldAsVariant(r.data(), 0, loc);
    found.insert(loc.AsInt64());
  }
  EXPECT_EQ(found, (std::set<int64_t>{2, 3, 4}));
}

// A refused change inside a transaction leaves its postings out, those of
// the transaction's other changes stay for the commit; a rollback of the
// whole transaction drops every posting.
TEST_F(TokenPostingsTest, RefusedChangesAndRollbacksDropExactlyTheirPostings) {
  const PostingsSite site(Open("Docs", true));
  TvxAbstractTransContext* tx = database_->GetTransContext();
  ASSERT_EQ(tx->StartTransaction(false, false), 0);
  ASSERT_EQ(site.Insert(5, {"alpha", "beta"}), 0);
  EXPECT_EQ(site.Bits()->GetPostings()->OpenSets(), 1u);
  EXPECT_TRUE(site.Arrays().empty()) << "nothing is written before the commit";
  EXPECT_NE(site.Insert(5, {"gamma", ""}), 0) << "ByLoc refuses the location";
  ASSERT_EQ(site.Modify(5, 524288 + 5, {"alpha", "delta"}), 0);
  ASSERT_EQ(tx->Commit(), 0) << PendingText();
  EXPECT_EQ(site.Bits()->GetPostings()->OpenSets(), 0u);
  const TModel model{{524288 + 5, {"alpha", "delta"}}};
  EXPECT_EQ(site.Arrays(), ExpectedArrays(model, site.Bits()->GetForwardIndex()->GetKeyEngine()));

  ASSERT_EQ(tx->StartTransaction(false, false), 0);
  ASSERT_EQ(site.Insert(9, {"gamma", ""}), 0);
  ASSERT_EQ(site.Delete(524288 + 5), 0);
  ASSERT_EQ(tx->Rollback(), 0);
  EXPECT_EQ(site.Bits()->GetPostings()->OpenSets(), 0u);
  EXPECT_EQ(site.Arrays(), ExpectedArrays(model, site.Bits()->GetForwardIndex()->GetKeyEngine()));
  EXPECT_EQ(site.Lookup("delta"), (std::set<uint32_t>{524288 + 5}));
}

// Bits of new records wait in one list until their arrays take them in; a
// transaction whose list outgrows its first block (128 KB, which then moves
// into half a chunk), that half (which grows into a whole chunk) and its
// first chunk (about a million bits) keeps every bit, also when a nested
// level that set bits on both sides of any of those ends rolls back.
TEST_F(TokenPostingsTest, BitsWaitingPastAChunkOfTheirListAllReachTheirArrays) {
  const PostingsSite site(Open("Docs", true));
  TvxAbstractTransContext* tx = database_->GetTransContext();
  // Five distinct words in the title, fifteen in the body.
  auto doc = [](uint32_t loc) {
    std::string title, body;
    for (uint32_t k = 0; k < 5; ++k) title += (k ? " w" : "w") + std::to_string((loc + k) % 40);
    for (uint32_t k = 0; k < 15; ++k) body += (k ? " w" : "w") + std::to_string((loc * 7 + k) % 40);
    return TDoc{title, body};
  };
  TModel model;
  ASSERT_EQ(tx->StartTransaction(false, false), 0);
  uint32_t loc = 0;
  auto insert = [&](uint32_t end) {
    for (; loc < end; ++loc) {
      ASSERT_EQ(site.Insert(loc, doc(loc)), 0) << loc;
      model[loc] = doc(loc);
    }
  };
  // A record waits with about forty bits (title, body and whole record)
  // after a mark naming its location, some 42 units of 16 bits: the list's
  // first block ends near record 1,630, its first 2 MB near record 26,100,
  // its first 4 MB near record 52,250. Nested levels of 150 records each,
  // rolled back, start every 100 records from 1,200 to 2,000, from 25,600
  // to 26,600 and from 51,500 to 52,700, so that some of them cross those
  // ends.
  auto rollBackAcross = [&](uint32_t end) {
    while (loc < end && !HasFailure()) {
      ASSERT_EQ(tx->StartTransaction(false, false), 0);
      for (uint32_t l = loc; l < loc + 150; ++l) ASSERT_EQ(site.Insert(l, doc(l + 1)), 0) << l;
      ASSERT_EQ(tx->Rollback(), 0);
      insert(loc + 100);
    }
  };
  insert(1200);
  rollBackAcross(2000);
  insert(25600);
  rollBackAcross(26600);
  insert(51500);
  rollBackAcross(52700);
  insert(53500);
  ASSERT_EQ(tx->Commit(), 0) << PendingText();
  CheckTokens(site, model);
}

// Arrays and main-index keys numbered from 32,768 on in their change sets
// take more room in their lists than the first ones: the bit-array set
// numbers four arrays a new word (body and whole record, in its segment and
// in the directory), the key set one key, so the words past the first
// 16,400 new ones of a transaction pass that number in both. Records with
// such words wait in nested levels that roll back (exactly theirs leave
// the lists' ends) or commit, and the commit puts the others into their
// arrays and keys.
TEST_F(TokenPostingsTest, PostingsOfArraysAndKeysOfLargeNumbersRollBackAndReachTheIndices) {
  const PostingsSite site(Open("Docs", true));
  TvxAbstractTransContext* tx = database_->GetTransContext();
  TModel model;
  uint32_t loc = 0;
  auto insert = [&](const TDoc& doc) {
    ASSERT_EQ(site.Insert(loc, doc), 0) << loc << " " << PendingText();
    model[loc++] = doc;
  };
  const auto word = [](uint32_t n, char c) { return "u" + std::to_string(n) + c; };
  // Two new words a record: 34,000 keys, 136,000 arrays.
  ASSERT_EQ(tx->StartTransaction(false, false), 0);
  for (uint32_t n = 0; n < 17000 && !HasFailure(); ++n) insert(TDoc{"", word(n, 'a') + " " + word(n, 'b')});
  // Records with words of early and of late numbers (their bits wait: the
  // arrays exist).
  const auto again = [&](uint32_t n) {
    return TDoc{word(n % 100, 'a'), word(16500 + n % 500, 'b') + " " + word(16900 - n % 400, 'a')};
  };
  for (uint32_t round = 0; round < 6 && !HasFailure(); ++round) {
    ASSERT_EQ(tx->StartTransaction(false, false), 0);
    const TModel before = model;
    const uint32_t from = loc;
    for (uint32_t n = 0; n < 40; ++n) insert(again(round * 40 + n));
    if (round % 2 == 0) {
      ASSERT_EQ(tx->Rollback(), 0);
      model = before;
      loc = from;
    } else {
      ASSERT_EQ(tx->Commit(), 0) << PendingText();
    }
    for (uint32_t n = 0; n < 25; ++n) insert(again(1000 + round * 25 + n));
  }
  ASSERT_EQ(tx->Commit(), 0) << PendingText();
  EXPECT_EQ(site.Arrays(), ExpectedArrays(model, site.Bits()->GetForwardIndex()->GetKeyEngine()));
  size_t keys = 0;
  for (const auto& [at, doc] : model) keys += WordsOf(doc.Title + " " + doc.Body).size();
  EXPECT_EQ(site.WordEntries().size(), keys);
  for (const std::string& w : {word(7, 'a'), word(16500, 'b'), word(16620, 'b'), word(16900, 'a'), word(16611, 'a')}) {
    std::set<uint32_t> expected;
    for (const auto& [at, doc] : model)
      if (WordsOf(doc.Title + " " + doc.Body).count(w)) expected.insert(at);
    EXPECT_EQ(site.Lookup(w), expected) << w;
  }
}

// Bits of new records at rising locations wait past their arrays' ends
// until the commit puts them into the arrays' bytes; in the same
// transactions records at lower locations are changed and removed (their
// arrays take the waiting bits in first), some transactions roll back, and
// new words come up. After every transaction the arrays and keys are those
// of the per-token path and of the model.
TEST_F(TokenPostingsTest, BitsWaitingAtTheCommitReachTheArraysAsThePerTokenPathWroteThem) {
  const PostingsSite posted(Open("Posted", true)), direct(Open("Direct", false));
  TvxAbstractTransContext* tx = database_->GetTransContext();
  Texts texts(9, false, true);
  TModel model;
  // Rising locations in the first two segments (a second one from 524288).
  uint32_t next[2] = {0, 524288};
  int inserted = 0;
  for (int round = 0; round < 40 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(tx->StartTransaction(false, false), 0);
    TModel m = model;
    for (int i = 0; i < 60; ++i) {
      const uint32_t kind = texts.Next() % 10;
      if (kind < 7 || m.empty()) {
        uint32_t& at = next[kind % 3 == 0 ? 1 : 0];
        at += 1 + texts.Next() % 9;  // gaps of whole bytes too
        TDoc doc = texts.Doc();
        if (round % 5 == 4 && i % 7 == 0) doc.Body += " fresh" + std::to_string(round);  // a new array
        ASSERT_EQ(posted.Insert(at, doc), 0) << PendingText();
        ASSERT_EQ(direct.Insert(at, doc), 0) << PendingText();
        m[at] = doc;
        ++inserted;
        continue;
      }
      auto it = m.begin();
      std::advance(it, static_cast<long>(texts.Next() % m.size()));
      const uint32_t at = it->first;
      if (kind < 9) {
        const TDoc doc = texts.Doc();
        ASSERT_EQ(posted.Modify(at, at, doc), 0) << PendingText();
        ASSERT_EQ(direct.Modify(at, at, doc), 0) << PendingText();
        it->second = doc;
      } else {
        ASSERT_EQ(posted.Delete(at), 0) << PendingText();
        ASSERT_EQ(direct.Delete(at), 0) << PendingText();
        m.erase(it);
      }
    }
    if (round % 6 == 5) {
      ASSERT_EQ(tx->Rollback(), 0);
    } else {
      ASSERT_EQ(tx->Commit(), 0) << PendingText();
      model = m;
    }
    EXPECT_EQ(posted.Dump(posted.Bits()->GetForwardIndex()), direct.Dump(direct.Bits()->GetForwardIndex()));
    EXPECT_EQ(posted.Dump(posted.Bits()->GetReverseIndex()), direct.Dump(direct.Bits()->GetReverseIndex()));
    EXPECT_EQ(posted.Arrays(), ExpectedArrays(model, posted.Bits()->GetForwardIndex()->GetKeyEngine()));
  }
  EXPECT_GT(inserted, 1500);
  EXPECT_EQ(posted.WordEntries(), direct.WordEntries());
  EXPECT_EQ(posted.Records(), model);
}

// The postings belong to the table and the transaction, not to the cursor
// that made them: a cursor freed before the commit leaves them to it, and a
// second cursor of the same transaction changes the same arrays.
TEST_F(TokenPostingsTest, PostingsOutliveTheCursorThatMadeThem) {
  const PostingsSite first(Open("Docs", true));
  TvxAbstractTransContext* tx = database_->GetTransContext();
  ASSERT_EQ(tx->StartTransaction(false, false), 0);
  ASSERT_EQ(first.Insert(1, {"alpha", ""}), 0);
  TvxAbstractCursor* c = nullptr;
  ASSERT_EQ(database_->OpenTable(c, "Docs", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                 vxtest::kFarTimeout, false),
            0);
  const PostingsSite second(static_cast<TvxServerTableCursor*>(c));
  ASSERT_EQ(second.Insert(2, {"alpha", "beta"}), 0);
  cursors_.front()->Free();
  cursors_.clear();
  ASSERT_EQ(tx->Commit(), 0) << PendingText();
  const TModel model{{1, {"alpha", ""}}, {2, {"alpha", "beta"}}};
  EXPECT_EQ(second.Arrays(), ExpectedArrays(model, second.Bits()->GetForwardIndex()->GetKeyEngine()));
  c->Free();
}

// A file kept without a rollback copy lets the buffer manager commit a
// transaction early, with write-through, when memory runs short: the
// records written so far are on disk then, and a later rollback undoes only
// what followed. The token keys and bit arrays the transaction held back
// for those records go with them, so that whatever stays after the
// rollback - records inserted alone, on the outermost level or in nested
// levels - keeps its tokens: the arrays hold the records' words and the
// lookups find every record the table keeps.
TEST_F(TokenPostingsTest, AWriteThroughCommitUnderMemoryPressureCarriesTheTokensHeldBack) {
  struct TCase {
    const char* Name;
    bool Nested;  // every insert in a nested level of its own, committed
  };
  for (const TCase& wc : {TCase{"OutermostLevel", false}, TCase{"NestedLevels", true}}) {
    SCOPED_TRACE(wc.Name);
    const PostingsSite site(Open(wc.Name, true));
    auto* table = static_cast<TvxServerRootTable*>(static_cast<TvxServerTableCursor*>(cursors_.back())->GetTable());
    for (int32_t i = 0; i < table->GetFileCount(); ++i)
      table->GetFile(i)->SetFlags(static_cast<uint8_t>(table->GetFile(i)->GetFlags() | vxFileNoFlushThread));
    TvxBufferManager* bm = engine_->GetBufferManager();
    const int32_t ram = bm->bmGetMaxRAM();
    TvxAbstractTransContext* tx = database_->GetTransContext();
    Texts texts(77);
    ASSERT_EQ(tx->StartTransaction(false, false), 0);
    bm->bmSetMaxRAM(1);
    for (uint32_t i = 0; i < 20000; ++i) {
      if (wc.Nested) {
        ASSERT_EQ(tx->StartTransaction(false, false), 0);
      }
      // Long texts: the inserts soon fill the cache.
      TDoc doc = texts.Doc();
      doc.Body += " " + texts.Text(6) + " " + texts.Text(6);
      ASSERT_EQ(site.Insert(i * 3, doc), 0) << PendingText();
      if (wc.Nested) {
        ASSERT_EQ(tx->Commit(), 0) << PendingText();
      }
    }
    ASSERT_EQ(tx->Rollback(), 0);
    bm->bmSetMaxRAM(ram);
    const TModel kept = site.Records();
    ASSERT_GT(kept.size(), 0u) << "no write-through came";
    ASSERT_LT(kept.size(), 20000u) << "the rollback undid nothing";
    EXPECT_EQ(site.Bits()->GetPostings()->OpenSets(), 0u);
    EXPECT_EQ(site.Keys()->OpenSets(), 0u);
    CheckTokens(site, kept);
    for (int32_t i = 0; i < table->GetFileCount(); ++i)
      table->GetFile(i)->SetFlags(static_cast<uint8_t>(table->GetFile(i)->GetFlags() & ~vxFileNoFlushThread));
    if (HasFailure()) return;
  }
}

// ---- the index rebuild of a full-text table -------------------------------------------------------

// The index rebuild of every index of a full-text table by number - the
// main-index token index ("Words") among them, whose keys the full-text
// pipeline makes from each record (its key engine makes none) - leaves
// every lookup answering the rows it answered before, the same entries in
// a sound tree, and the table passing the structure check; so for the
// keys of the rebuild loaded into the emptied index at its commit, written
// early (a budget of 1 byte) or inserted one by one (no keeper). The
// bit-array token indices are not indices of the table: a rebuild by the
// name of one is refused and changes nothing.
TEST_F(TokenPostingsTest, ARebuildOfEachIndexOfAFullTextTableKeepsWhatItsLookupsFind) {
  struct TCase {
    const char* Name;
    bool Keys;      // the rebuild keeps its keys back (else inserts each)
    size_t Budget;  // 0: the engine's
  };
  const TCase cases[] = {{"LoadedAtTheCommit", true, 0}, {"WrittenEarly", true, 1}, {"OneByOne", false, 0}};
  // The case's settings, for every cursor of its table (the rebuild's too).
  struct TSettings {
    TSettings(bool keys, size_t budget) {
      vxTokenKeyPostingsEnabled = keys;
      if (budget) vxTokenKeyPostingsBudget = budget;
    }
    ~TSettings() {
      vxTokenKeyPostingsEnabled = true;
      vxTokenKeyPostingsBudget = Saved;
    }
    const size_t Saved = vxTokenKeyPostingsBudget;
  };
  for (const TCase& rc : cases) {
    SCOPED_TRACE(rc.Name);
    const std::string table = rc.Name;
    // Documents in three segments, a few deleted again.
    Texts texts(31);
    TModel model;
    TvxAbstractTransContext* tx = database_->GetTransContext();
    const PostingsSite made(Open(table, true, 0, 0, rc.Keys));
    const TSettings settings(rc.Keys, rc.Budget);
    ASSERT_EQ(made.Keys() != nullptr, rc.Keys);
    ASSERT_EQ(tx->StartTransaction(false, false), 0);
    for (uint32_t i = 0; i < 300; ++i) {
      const uint32_t loc = i % 4 ? i * 3 : 524288 * (i % 3) + i;
      model[loc] = texts.Doc();
      ASSERT_EQ(made.Insert(loc, model[loc]), 0) << PendingText();
    }
    ASSERT_EQ(tx->Commit(), 0) << PendingText();
    for (uint32_t loc = 0; loc < 240; loc += 21)
      if (model.erase(loc)) {
        ASSERT_EQ(made.Delete(loc), 0) << PendingText();
      }
    ASSERT_GT(model.size(), 150u);
    const std::string bitArrayIndex =
        static_cast<TvxBitArrayTokenIndexDescriptor*>(made.Bits()->GetDescriptor())->GetIndexName();
    // What the lookups find, and the entries of the token index.
    auto found = [](const PostingsSite& site) {
      std::map<std::string, std::set<uint32_t>> words;
      for (int n = 0; n < 40; ++n) words["w" + std::to_string(n)] = site.Lookup("w" + std::to_string(n));
      return words;
    };
    const auto words = found(made);
    const auto entries = made.WordEntries();
    size_t hits = 0;
    for (const auto& [w, locs] : words) hits += locs.size();
    ASSERT_EQ(entries.size(), hits);
    ASSERT_GT(hits, model.size());
    for (TvxAbstractCursor* c : cursors_) c->Free();
    cursors_.clear();

    auto rebuild = [&](const std::string& name, int32_t number) {
      TvxAbstractTaskInfo* task = nullptr;
      const int32_t r = database_->RebuildIndex(table, "", name, number, task);
      return r ? r : TaskResult(task);
    };
    auto check = [&](const std::string& what) {
      SCOPED_TRACE(what);
      EXPECT_EQ(CheckTableStructure(engine_.get(), database_, table), "");
      TvxAbstractCursor* c = nullptr;
      ASSERT_EQ(database_->OpenTable(c, table, "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared,
                                     vxtest::kFarTimeout, false),
                0)
          << PendingText();
      const PostingsSite site(static_cast<TvxServerTableCursor*>(c));
      EXPECT_EQ(site.Keys() != nullptr, rc.Keys);
      EXPECT_EQ(site.Records(), model);
      EXPECT_EQ(found(site), words);
      EXPECT_EQ(site.WordEntries(), entries);
      c->Free();
    };
    for (int32_t number = 0; number < 3; ++number) {
      ASSERT_EQ(rebuild("", number), 0) << number << " " << PendingText();
      check("after the rebuild of index " + std::to_string(number));
    }
    EXPECT_EQ(rebuild("Words", -1), 0) << PendingText();
    check("after the rebuild of Words by name");
    EXPECT_EQ(rebuild("", 3), vxec::IndexDoesNotExist);
    EXPECT_EQ(rebuild(bitArrayIndex, -1), vxec::IndexDoesNotExist) << bitArrayIndex;
    check("after the refused rebuilds");
    if (HasFailure()) return;
  }
}

// ---- crash safety of a commit carrying postings -----------------------------------------------------

class TokenPostingsCrashTest : public FaultEngineFixture {
 protected:
  void OpenDocs(TRun& run) {
    ASSERT_EQ(run.Database->OpenTable(run.Cursor, "Docs", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                      vxtest::kFarTimeout, false),
              0)
        << PendingText();
  }
  // A new table "Docs" of dictionary `d` holding `docs`, on disk.
  void MakeDocs(TvxDataDictionary* d, const TModel& docs) {
    TRun run;
    Start(run);
    if (HasFatalFailure()) return;
    run.Database->DeleteTable("Docs", "");
    ASSERT_EQ(run.Database->CreateTable(false, "Docs", "", d, 0, false), 0) << PendingText();
    OpenDocs(run);
    if (HasFatalFailure()) return;
    const PostingsSite site(static_cast<TvxServerTableCursor*>(run.Cursor));
    ASSERT_EQ(run.Database->GetTransContext()->StartTransaction(true, false), 0);
    for (const auto& [loc, doc] : docs) ASSERT_EQ(site.Insert(loc, doc), 0) << PendingText();
    ASSERT_EQ(run.Database->GetTransContext()->Commit(), 0) << PendingText();  // fail-safe: on disk
    Stop(run);
  }
  // Ends `run` as the stop left it (at an odd `point` a power loss, at an
  // even one a kill) and starts `check` with "Docs" open; answers whether
  // the stop came.
  bool Restart(TRun& run, int point, TRun& check) {
    const bool stopped = fs_.Crashed();
    StopAndCut(run, point % 2);
    Start(check);
    if (!HasFatalFailure()) OpenDocs(check);
    return stopped;
  }
  // The `point`-th write, sync, size change, delete or rename stops the process.
  void StopAt(int point) {
    fs_.CrashAt(TFaultFileSystem::OpWrite | TFaultFileSystem::OpSync | TFaultFileSystem::OpSetSize |
                    TFaultFileSystem::OpDelete | TFaultFileSystem::OpRename,
                point);
  }
  // A long operation on "Docs" (made anew from `d` holding `docs` before
  // each run) stopped at the first, second, ... write, sync, size change,
  // delete or rename until it runs without a stop; after each run the
  // documents are whole and `check` sees the table (with whether the run
  // was stopped); the run without a stop succeeds. Answers the stops.
  int StoppedEverywhere(TvxDataDictionary* d, const TModel& docs,
                        const std::function<int32_t(TvxServerDatabase*, TvxAbstractTaskInfo*&)>& start,
                        const std::function<void(TvxServerTableCursor*, bool stopped)>& check) {
    int crashed = 0;
    for (int point = 1;; ++point) {
      SCOPED_TRACE("stop at call " + std::to_string(point));
      fs_.ClearErrors();
      MakeDocs(d, docs);
      if (HasFatalFailure()) return crashed;
      TRun run;
      Start(run);
      if (HasFatalFailure()) return crashed;
      StopAt(point);
      TvxAbstractTaskInfo* task = nullptr;
      int32_t result = start(run.Database, task);
      if (result == 0) result = TaskResult(task);
      TRun after;
      const bool stopped = Restart(run, point, after);
      if (HasFatalFailure()) return crashed;
      auto* cursor = static_cast<TvxServerTableCursor*>(after.Cursor);
      EXPECT_EQ(PostingsSite(cursor).Records(), docs) << "the documents, whole";
      check(cursor, stopped);
      Stop(after);
      if (!stopped) {
        EXPECT_EQ(result, 0) << PendingText();
        return crashed;
      }
      ++crashed;
      if (HasFailure()) return crashed;
    }
  }
};

// Documents before the transaction, and whether the transaction also
// modifies and deletes some (else it only inserts).
struct TCrashCase {
  const char* Name;
  uint32_t Before;
  bool Changes;
  int64_t EarlyBytes = 0;  // the buffer manager's early-write amount (0: its default)
  uint32_t Inserts = 0;    // documents inserted (0: 30 beside changes, else 60)
};
void PrintTo(const TCrashCase& c, std::ostream* os) { *os << c.Name; }
class TokenPostingsCrashCaseTest : public TokenPostingsCrashTest, public ::testing::WithParamInterface<TCrashCase> {};

// A fail-safe transaction that inserts, modifies (some to another segment)
// and deletes documents, so that its commit creates, grows, changes and
// deletes bit arrays with their keys and inserts the main-index token keys
// of its new records into a filled index - or that only inserts the first
// documents of a table, so that its commit loads them into empty indices -
// is stopped at every write and every sync (and size change, rename and
// delete) - the odd stops a power loss, the even ones a process kill. After
// the restart the table holds the records before the transaction or after
// it, and its arrays and main-index keys are exactly those of the records.
// The same with the new blocks written early (hundreds of documents).
TEST_P(TokenPostingsCrashCaseTest, PowerLossOrKillAtEveryWriteAndSyncOfTheCommitKeepsTheTokensOfOneSide) {
  const TCrashCase& cc = GetParam();
  Texts base(7);
  TModel before;
  for (uint32_t i = 0; i < cc.Before; ++i) before[i * 5] = base.Doc();
  // The transaction, with the model after it.
  struct TStep {
    char Kind;  // 'i' insert, 'm' modify, 'd' delete
    uint32_t Loc, To;
    TDoc Doc;
  };
  std::vector<TStep> steps;
  TModel after = before;
  Texts more(8);
  const uint32_t inserts = cc.Inserts ? cc.Inserts : cc.Changes ? 30u : 60u;
  for (uint32_t i = 0; i < inserts; ++i) {
    steps.push_back({'i', 1 + i * 5, 0, more.Doc()});
    after[1 + i * 5] = steps.back().Doc;
  }
  for (uint32_t i = 0; i < (cc.Changes ? 40u : 0u); i += 4) {
    const uint32_t to = i % 8 ? i * 5 : 524288 + i;
    steps.push_back({'m', i * 5, to, more.Doc()});
    after.erase(i * 5);
    after[to] = steps.back().Doc;
  }
  for (uint32_t i = 1; i < (cc.Changes ? 40u : 0u); i += 6) {  // odd: none of them moved
    steps.push_back({'d', i * 5, 0, {}});
    after.erase(i * 5);
  }

  int crashed = 0, sawAfter = 0;
  for (int point = 1;; ++point) {
    SCOPED_TRACE("stop at call " + std::to_string(point));
    fs_.ClearErrors();
    MakeDocs(DocsDictionary().get(), before);
    if (HasFatalFailure()) return;
    TRun run;
    Start(run);
    if (HasFatalFailure()) return;
    // A small amount sends the transaction's new blocks out early, as its
    // records go in and during its commit: their memory is given back and
    // the file holds them until they are asked for again.
    if (cc.EarlyBytes) run.Engine->GetBufferManager()->bmSetEarlyWriteBytes(cc.EarlyBytes);
    OpenDocs(run);
    if (HasFatalFailure()) return;
    {
      const PostingsSite site(static_cast<TvxServerTableCursor*>(run.Cursor));
      ASSERT_NE(site.Bits()->GetPostings(), nullptr);
      ASSERT_NE(site.Keys(), nullptr);
      TvxAbstractTransContext* tx = run.Database->GetTransContext();
      ASSERT_EQ(tx->StartTransaction(true, false), 0);
      StopAt(point);
      bool failed = false;
      for (const TStep& s : steps) {
        const int32_t r = s.Kind == 'i'   ? site.Insert(s.Loc, s.Doc)
                          : s.Kind == 'm' ? site.Modify(s.Loc, s.To, s.Doc)
                                          : site.Delete(s.Loc);
        if (r != 0) {
          failed = true;
          break;
        }
      }
      const int32_t committed = failed ? -1 : tx->Commit();
      if (committed != 0) tx->Rollback();
      if (!fs_.Crashed()) {
        EXPECT_EQ(committed, 0) << PendingText();
      }
    }
    TRun check;
    const bool stopped = Restart(run, point, check);
    if (HasFatalFailure()) return;
    const PostingsSite site(static_cast<TvxServerTableCursor*>(check.Cursor));
    const TModel records = site.Records();
    EXPECT_TRUE(records == before || records == after) << "the records of one side, whole";
    sawAfter += records == after;
    CheckTokens(site, records);
    Stop(check);
    if (!stopped) {
      EXPECT_EQ(records, after) << "a commit without a stop is there";
      break;
    }
    ++crashed;
    if (HasFailure()) return;
  }
  EXPECT_GT(crashed, 5);
  EXPECT_GT(sawAfter, 0);
  EXPECT_LT(sawAfter, crashed) << "some stop came before the commit took effect";
}

// A restructure that gives a table of documents its full-text index fills
// the new table's token indices from every copied record in its one
// transaction - the main-index keys loaded into the empty index at the
// commit - and is stopped at every write, sync, rename, delete and size
// change (the odd stops a power loss, the even ones a process kill):
// afterwards the table holds its documents, either without the index or
// with every word of every record found through it.
TEST_F(TokenPostingsCrashTest, ARestructureAddingTheFullTextIndexStoppedAnywhereLeavesTheOldOrTheNewTable) {
  Texts texts(11);
  TModel model;
  for (uint32_t i = 0; i < 60; ++i) model[i * 3] = texts.Doc();
  auto oldD = PlainDocsDictionary();
  auto newD = DocsDictionary();
  auto mapper = std::make_unique<TvxTableMapperDescriptor>();
  mapper->MapAllTablesAndFieldsByName(oldD.get(), newD.get(), dlaBestFit);
  int sawNew = 0;
  const int crashed = StoppedEverywhere(
      oldD.get(), model,
      [&](TvxServerDatabase* db, TvxAbstractTaskInfo*& task) {
        return db->RestructureTable("Docs", "", newD.get(), mapper.get(), task);
      },
      [&](TvxServerTableCursor* cursor, bool stopped) {
        const bool indexed = cursor->GetTable()->GetFulltextEngine() != nullptr;
        sawNew += indexed && stopped;
        if (indexed) CheckTokens(PostingsSite(cursor), model);
        EXPECT_TRUE(indexed || stopped) << "a restructure without a stop is there";
      });
  EXPECT_GT(crashed, 10);
  EXPECT_GT(sawNew, 0) << "some stop came after the new table took over";
  EXPECT_LT(sawNew, crashed) << "some stop came before";
}

// The rebuild of the main-index token index of a table of documents - the
// index emptied and its keys made anew from every record through the
// full-text pipeline in the rebuild's one transaction - is stopped at every
// write, sync, rename, delete and size change (the odd stops a power loss,
// the even ones a process kill): afterwards the documents are whole and
// every word of every record is found through the index, no other entry.
TEST_F(TokenPostingsCrashTest, AMainIndexTokenIndexRebuildStoppedAnywhereLeavesTheOldOrTheNewIndexWhole) {
  Texts texts(13);
  TModel model;
  for (uint32_t i = 0; i < 80; ++i) model[i * 7] = texts.Doc();
  const int crashed = StoppedEverywhere(
      DocsDictionary().get(), model,
      [](TvxServerDatabase* db, TvxAbstractTaskInfo*& task) { return db->RebuildIndex("Docs", "", "Words", -1, task); },
      [&](TvxServerTableCursor* cursor, bool) { CheckTokens(PostingsSite(cursor), model); });
  EXPECT_GT(crashed, 3);
}

INSTANTIATE_TEST_SUITE_P(, TokenPostingsCrashCaseTest,
                         ::testing::Values(TCrashCase{"ChangesOfAFilledTable", 40, true},
                                           TCrashCase{"FirstDocumentsOfAnEmptyTable", 0, false},
                                           TCrashCase{"ChangesWrittenEarly", 40, true, 2 * 4096, 300},
                                           TCrashCase{"FirstDocumentsWrittenEarly", 0, false, 2 * 4096, 600}),
                         [](const ::testing::TestParamInfo<TCrashCase>& info) { return info.param.Name; });

}  // namespace
