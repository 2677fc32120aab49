// Base of the SQL engine that a server engine keeps attached; the SQL
// engine (another subsystem) implements it.
#pragma once
#include "vxllComponents.h"

class TvxAbstractDatabase;
class TvxAbstractStatement;

class TvxBaseSqlEngine : public TvxStateComponent {
  VX_CLASS_INFO(TvxBaseSqlEngine, TvxStateComponent)
 public:
  using TvxStateComponent::TvxStateComponent;
  // Releases the engine's statement-log objects.
  virtual void ReleaseStatementLogs() = 0;
  // A new statement object of `database` (the caller owns it).
  virtual TvxAbstractStatement* StatementAlloc(TvxAbstractDatabase* database) = 0;
};
