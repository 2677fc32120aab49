// The statement dataset (TvxStatementDataSet: one SQL statement run by the
// engine database, prepared once or in one combined request, its result
// cursor opened as the dataset's cursor), its master link and the query
// (TvxQuery: the statement text from SQL lines, ":name" parameters turned
// into positional "?" markers).
//
// Reply stream of an execution, read from where the engine leaves it (the
// layout the SQL engine writes, which also travels to remote clients):
//   with a result cursor:    live (1), the cursor's index number (4, only
//                            for sessions of client version 20000 or
//                            later), rows affected (4),
//   without a result cursor: rows read (4), rows affected (4),
//   then: log line count n (4) and n times a length (4) and its text.
// Every stage stream (prepare, set parameters, output parameters, reply)
// may begin with a 32-bit length and that many bytes of error text.
//
// Invariants:
// Q1. A reply or error stream is read only inside its size: a count or a
//     length beyond the bytes left is the reply's damage (9217), never a
//     read past the stream.
// Q2. In the statement text a parameter marker is recognised only outside
//     quotes and comments; inside a quoted section only the same quote
//     character closes it, and a doubled quote stands for itself.
// Q3. The engine's output parameter list is copied back only when it
//     matches Params in count and parameter types (else 9986); a value is
//     read only inside its bytes.
// Q4. The counts of a reply are read in the order the engine writes them:
//     rows read before rows affected; a reply with a result cursor carries
//     no rows read (RowsRead is 0 after it).
// Q5. "ParamData" is read whole before Params take it: an unknown
//     property, identifier or value kind, or a value running past the
//     stream, raises 15498 and leaves Params as they were.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vxdbDataSet.h"
#include "vxllFiler.h"

class TvxStatementDataSet;

// The master link of a statement dataset: the master's fields fill the
// parameters that were not given.
class TvxStatementDataSetDataLink : public TDetailDataLink {
 public:
  explicit TvxStatementDataSetDataLink(TvxStatementDataSet* dataSet) : dataSet_(dataSet) {}
  TDataSet* GetDetailDataSet() override;

 protected:
  void ActiveChanged() override;
  void CheckBrowseMode() override;
  void RecordChanged(TField* field) override;

 private:
  TvxStatementDataSet* dataSet_;
};

class TvxStatementDataSet : public TvxDataset {
  VX_CLASS_INFO(TvxStatementDataSet, TvxDataset)
 public:
  explicit TvxStatementDataSet(TvxComponentRoot* owner = nullptr);
  ~TvxStatementDataSet() override;

  virtual void Prepare();
  void UnPrepare();
  bool Prepared() const { return statement_ != nullptr; }
  void ExecSQL();

  TParams& Params() { return params_; }
  void SetParams(const TParams& value) { params_.AssignValues(value); }
  TDataSource* GetDataSource() override { return link_.GetDataSource(); }
  void SetDataSource(TDataSource* source);
  bool GetRequestLive() const { return requestLive_; }
  void SetRequestLive(bool value);
  bool ReadOnly = false;
  bool GetLive() const { return live_; }
  int32_t RowsAffected() const { return rowsAffected_; }
  int32_t RowsRead() const { return rowsRead_; }
  const std::vector<std::string>& SqlLog() const { return sqlLog_; }

  bool GetCanModify() override;
  bool dsIsStatementDataSet() const override { return true; }
  void dsReleaseStatement() override { UnPrepare(); }
  void dsCheckInactiveFromCursor() override;
  void dsShutdownFromCursor() override;
  void PSExecute() override { ExecSQL(); }
  TParams* PSGetParams() override { return &params_; }
  void PSSetParams(TParams* params) override;

  // ---- the "ParamData" value of a component stream (Q5)
  // Whether Params are stored: when they differ from the ancestor's, or,
  // without an ancestor, when there is at least one.
  bool sdsParamDataStored(const TvxStatementDataSet* ancestor) const;
  // Writes Params as a collection: per parameter a list of property name
  // and value pairs ("DataType" and "ParamType" as identifiers, "Name" as
  // text, "Value" when not empty, as the value's own filer kind).
  void sdsWriteParamData(TvxWriter& writer) const;
  // Reads the collection marker and the collection into Params, which
  // change only when the whole collection was read.
  void sdsReadParamData(TvxReader& reader);

  // The statement text and the mode passed to the engine with it.
  virtual void sdsGetStatementText(std::u16string& text, TvxPrepareMode& mode) = 0;
  void sdsRefreshFromMaster();
  // Reads the reply of an execution from its position (Q1, Q4).
  void sdsReadReply(TvxStream* reply, bool withCursor);
  // The client version the engine session declared (the reply's layout
  // depends on it).
  int32_t sdsClientVersion();

 protected:
  void dsOpenCursorID() override;
  void sdsCheckStage(int32_t code, const char* format, TvxStream* stream);
  void sdsBuildParamList();
  void sdsCopyOutParams();
  void sdsAssignMasterParams();
  // The engine's parameter list of the last execution.
  TvxSqlParamList paramList_;

 private:
  TvxAbstractStatement* statement_ = nullptr;  // owned
  TvxStatementDataSetDataLink link_;
  TParams params_;
  int32_t rowsAffected_ = -1, rowsRead_ = 0;
  bool requestLive_ = false, live_ = false, preparedBeforeOpen_ = false, hasOutput_ = false;
  std::vector<std::string> sqlLog_;
};

class TvxQuery : public TvxStatementDataSet {
  VX_CLASS_INFO(TvxQuery, TvxStatementDataSet)
 public:
  explicit TvxQuery(TvxComponentRoot* owner = nullptr);
  ~TvxQuery() override;

  // The SQL lines joined with line breaks.
  const std::string& GetSQL() const { return sql_; }
  // A different text closes the query, unprepares it and takes the text
  // (then the change notification runs).
  void SetSQL(const std::string& text);
  bool ParamCheck = true;
  // The text with every parameter marker replaced by "?".
  const std::u16string& GetProcessedText() const { return text_; }

  void sdsGetStatementText(std::u16string& text, TvxPrepareMode& mode) override {
    text = text_;
    mode = TvxPrepareMode::Sql;
  }
  std::string PSGetTableName() override;
  // The framework's answer, else an index definition ("DEFAULT_ORDER") of
  // the fields of the text's ORDER BY (descending ones in DescFields);
  // nullptr when there is none or it orders by anything but field names.
  std::unique_ptr<TIndexDef> PSGetDefaultOrder() override;
  void PSSetCommandText(const std::string& text) override {
    if (!text.empty()) SetSQL(text);
  }

 protected:
  virtual void qrSQLChanged();

 private:
  std::string sql_;
  std::u16string text_;
};

// Parses `text` for ":name" markers (Q2); answers the text with each marker
// replaced by "?", cut at a character 0; with `params` adds one parameter
// (ftUnknown, ptUnknown) per marker.
std::u16string vxdbParseSQL(const std::u16string& text, TParams* params);
