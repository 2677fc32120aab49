// The server database's table operations (the class is declared with the
// session, vxsrServerSession.h), the table mapper that holds a database
// family's private tables, and the server statement: the lock frame of the
// SQL engine's statements.
//
// Invariants:
//  D1. A private table (kind 2, a name beginning with exactly two "#") is
//      in exactly one table map, under its table name; its file name is
//      the unique unnamed-table name, so two families never collide in
//      the folder's table list. The map owns it, holds one use of it (so
//      the folder never frees it as inactive) and frees it with the map.
//  D2. A private table is replaced or dropped only when it can be closed
//      (no cursor, link, snapshot or other user: srtCanClose with force);
//      otherwise 10031 is answered and nothing changes.
//  D3. Lock order: the folder's table padlock, then the table map's
//      padlock, then a table's padlocks.
//  D4. Journal recovery runs once per folder, with the first database
//      that links to a folder on disk that is not read-only, before any
//      table of the folder is opened through it.
//  D5. A root table is opened for reading and writing without sharing;
//      when its files cannot be had that way (10024) it is opened again
//      read-only, shared with other readers.
#pragma once
#include <functional>

#include "vxosStringList.h"
#include "vxsrServerSession.h"

class TvxServerRootTable;

inline constexpr TvxGuid IID_IvxTableMapper{
    0xC3BF5477, 0x9EEF, 0x4BD2, {0xB2, 0x79, 0xA0, 0xC6, 0xB4, 0xC1, 0x62, 0xA3}};

// The map of a database family's private tables (D1).
class IvxTableMapper : public IvxUnknown {
 public:
  // Locks the map's padlock and answers the list (names -> root tables).
  virtual vxos::TStringList& tmLockList() = 0;
  virtual void tmUnlockList() = 0;
  // Under the padlock: the name is in the map.
  virtual bool tmIsMapped(const std::string& name) = 0;
  // The list without locking (the caller holds the lock).
  virtual vxos::TStringList& tmGetList() = 0;
};

class TvxTableMapper : public TvxInterfacedObject, public IvxTableMapper {
  VX_CLASS_INFO(TvxTableMapper, TvxInterfacedObject)
 public:
  TvxTableMapper();
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override {
    return TvxInterfacedObject::QueryInterface(iid, obj);
  }
  int32_t AddRef() override { return TvxInterfacedObject::AddRef(); }
  int32_t Release() override { return TvxInterfacedObject::Release(); }

  vxos::TStringList& tmLockList() override;
  void tmUnlockList() override;
  bool tmIsMapped(const std::string& name) override;
  vxos::TStringList& tmGetList() override {
    VX_ASSERT_HELD(padlock_);  // D1
    return list_;
  }

  // The private table of `name`, nullptr when not mapped (lock held).
  TvxServerRootTable* tmFind(const std::string& name);

 protected:
  // Frees every table, last first (D1).
  ~TvxTableMapper() override;
  bool ioGetInterface(const TvxGuid& iid, void** obj) override;

 private:
  vxos::TStringList list_;
  TvxPadlock padlock_{true};
};

// Locks a table map for a scope.
class TvxTableMapGuard {
 public:
  explicit TvxTableMapGuard(IvxTableMapper* map) : map_(map), list_(map->tmLockList()) {}
  ~TvxTableMapGuard() { map_->tmUnlockList(); }
  TvxTableMapGuard(const TvxTableMapGuard&) = delete;
  TvxTableMapGuard& operator=(const TvxTableMapGuard&) = delete;
  vxos::TStringList& List() { return list_; }

 private:
  IvxTableMapper* map_;
  vxos::TStringList& list_;
};

// The local statement: Prepare, Execute, SetParams and GetParams set the
// deadline from the statement's time-out and call the SQL engine's ss*
// operations inside the session lock (a refusal of the lock is answered as
// its code; the operations answer codes themselves).
class TvxServerStatement : public TvxAbstractStatement {
  VX_CLASS_INFO(TvxServerStatement, TvxAbstractStatement)
 public:
  using TvxAbstractStatement::TvxAbstractStatement;
  int32_t Prepare(TvxPrepareMode mode, const std::u16string& sql, TvxStream* reply) override;
  int32_t Execute(TvxAbstractCursor*& cursor, TvxServerOpenMode openMode, TvxStream* reply) override;
  int32_t SetParams(const TvxSqlParam* params, int32_t count) override;
  int32_t GetParams(TvxSqlParamList& params, TvxStream* stream) override;

  virtual int32_t ssPrepare(TvxPrepareMode mode, const std::u16string& sql, TvxStream* reply) = 0;
  virtual int32_t ssExecute(TvxAbstractCursor*& cursor, TvxServerOpenMode openMode, TvxStream* reply) = 0;
  virtual int32_t ssSetParams(const TvxSqlParam* params, int32_t count) = 0;
  virtual int32_t ssGetParams(TvxSqlParamList& params, TvxStream* stream) = 0;

 private:
  int32_t ssLocked(const std::function<int32_t()>& work);
};
