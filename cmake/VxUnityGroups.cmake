# The unity build's batches (VX_UNITY): vx_unity_group(<folder> <batch> <sources>...)
# puts sources of the targets defined in <folder> into one translation unit.
# A source in no batch compiles alone: so does every new source until it is
# added to a batch of its target, which its helpers' names must not clash
# with (anonymous namespaces, static functions, file-local macros).
vx_unity_group(app brenvik_0
  app/brenvik/Tolvane.cpp
  app/brenvik/ExtProfiles.cpp
  app/brenvik/TolvaneClasses.cpp
  app/brenvik/TolvaneForm.cpp
  app/brenvik/UpgExtBaseClasses.cpp
  app/brenvik/UpgExtBaseForm.cpp
  app/datalayer/KelBaseClasses.cpp
  app/datalayer/KelCrc16.cpp
)
vx_unity_group(app brenvik_1
  app/datalayer/KelDBEngines.cpp
  app/datalayer/KelSQLObjects.cpp
  app/datalayer/KelSysUtils.cpp
  app/platform/kpApplication.cpp
  app/platform/kpDialogs.cpp
  app/platform/kpSystem.cpp
  app/brenvik/window/UpgExtBaseWindow.cpp
)
vx_unity_group(engine vxclient_0
  engine/client/vxdb.cpp
  engine/client/vxdbBase.cpp
  engine/client/vxdbConversion.cpp
  engine/client/vxdbStartup.cpp
  engine/client/vxpvHooks.cpp
  engine/client/vxpvJournalFrm.cpp
  engine/client/vxdbQuery.cpp
)
vx_unity_group(engine vxclient_1
  engine/client/vxpvLoginFrm.cpp
  engine/client/vxpvPickServerFrm.cpp
  engine/client/vxpvPlatformImplementation.cpp
  engine/client/vxpvWindowHandle.cpp
  engine/client/vxdbDataSet.cpp
)
vx_unity_group(engine vxdbframework_0
  engine/client/framework/vxdfConsts.cpp
  engine/client/framework/vxdfDataSet.cpp
  engine/client/framework/vxdfErrors.cpp
  engine/client/framework/vxdfFilterExpr.cpp
  engine/client/framework/vxdfParams.cpp
  engine/client/framework/vxdfFields.cpp
)
vx_unity_group(engine vxdictionary_0
  engine/dictionary/vxsdBookmarkHandling.cpp
  engine/dictionary/vxsdConst.cpp
  engine/dictionary/vxsdDataDictionary.cpp
  engine/dictionary/vxsdDataDictionaryFulltext.cpp
  engine/dictionary/vxsdDefaultValueEngine.cpp
  engine/dictionary/vxsdDictionaryFields.cpp
  engine/dictionary/vxsdDictionaryIndices.cpp
)
vx_unity_group(engine vxdictionary_1
  engine/dictionary/vxsdDictionaryStorage.cpp
  engine/dictionary/vxsdDictionaryStream.cpp
  engine/dictionary/vxsdDictionaryValues.cpp
  engine/dictionary/vxsdFilterDescriptorBase.cpp
  engine/dictionary/vxsdFilterEngineBase.cpp
  engine/dictionary/vxsdFilterEngineCallback.cpp
  engine/dictionary/vxsdFilterEngineHub.cpp
  engine/dictionary/vxsdFilterEngineSQL.cpp
)
vx_unity_group(engine vxdictionary_2
  engine/dictionary/vxsdFilterEngineSimpleExpression.cpp
  engine/dictionary/vxsdInternal.cpp
  engine/dictionary/vxsdKeyEngineBase.cpp
  engine/dictionary/vxsdKeyEngineComp.cpp
  engine/dictionary/vxsdKeyEngineRef.cpp
  engine/dictionary/vxsdKeyEngineToken.cpp
  engine/dictionary/vxsdRecordMapperDescriptorBase.cpp
  engine/dictionary/vxsdValidationEngine.cpp
)
vx_unity_group(engine vxdictionary_3
  engine/dictionary/vxsdServerEngine.cpp
  engine/dictionary/vxsdServerEngineAbstract.cpp
  engine/dictionary/vxsdStartup.cpp
  engine/dictionary/vxsdTableMapperDescriptorBase.cpp
  engine/dictionary/vxsdDataDictionaryRefInt.cpp
  engine/dictionary/vxsdKeyFieldEngineBase.cpp
)
vx_unity_group(engine vxfoundation_0
  engine/foundation/vxllBlowfishRC4.cpp
  engine/foundation/vxllBlowfishTables.cpp
  engine/foundation/vxllChecksum.cpp
  engine/foundation/vxllComponents.cpp
  engine/foundation/vxllExceptions.cpp
  engine/foundation/vxllFastCpuDetect.cpp
  engine/foundation/vxllFastFillChar.cpp
)
vx_unity_group(engine vxfoundation_1
  engine/foundation/vxllFastStringList.cpp
  engine/foundation/vxllFiler.cpp
  engine/foundation/vxllFormat.cpp
  engine/foundation/vxllFormatSettings.cpp
  engine/foundation/vxllLists.cpp
  engine/foundation/vxllLockedFuncs.cpp
  engine/foundation/vxllMemory.cpp
  engine/foundation/vxllMemoryManager.cpp
  engine/foundation/vxllFastMove.cpp
)
vx_unity_group(engine vxfoundation_2
  engine/foundation/vxllMemoryManagerImpl.cpp
  engine/foundation/vxllObjects.cpp
  engine/foundation/vxllReadWritePortal.cpp
  engine/foundation/vxllRegistries.cpp
  engine/foundation/vxllRequests.cpp
  engine/foundation/vxllStartup.cpp
  engine/foundation/vxllStreams.cpp
  engine/foundation/vxllSync.cpp
  engine/foundation/vxllVariant.cpp
  engine/foundation/vxmmThreadCache.cpp
)
vx_unity_group(engine vxfoundation_3
  engine/foundation/vxllThreads.cpp
  engine/foundation/vxllUnicodeCategories.cpp
  engine/foundation/vxllUtils.cpp
  engine/foundation/vxllWideStrings.cpp
  engine/foundation/vxmmAllocCore.cpp
  engine/foundation/vxmmBitmapUtils.cpp
  engine/foundation/vxmmBlockManagerBase.cpp
)
vx_unity_group(engine vxfoundation_4
  engine/foundation/vxmmBlockManagerCommitted.cpp
  engine/foundation/vxmmBlockManagerPhysical.cpp
  engine/foundation/vxmmLargeBlocks.cpp
  engine/foundation/vxmmPools.cpp
  engine/foundation/vxmmUtils.cpp
  engine/foundation/vxsdDateTimeParser.cpp
  engine/foundation/vxsdFmtBcd.cpp
  engine/foundation/vxsdNativeVariantConverter.cpp
)
vx_unity_group(engine vxplatform_0
  engine/platform/vxosClock.cpp
  engine/platform/vxosDiskSpace.cpp
  engine/platform/vxosError.cpp
  engine/platform/vxosFile.cpp
  engine/platform/vxosFileTime.cpp
  engine/platform/vxosGuid.cpp
  engine/platform/vxosMailslot.cpp
)
vx_unity_group(engine vxplatform_1
  engine/platform/vxosMessages.cpp
  engine/platform/vxosNls.cpp
  engine/platform/vxosNlsCodePages.cpp
  engine/platform/vxosNlsCollation.cpp
  engine/platform/vxosNlsWeightCollation.cpp
  engine/platform/vxosPipe.cpp
  engine/platform/vxosProcessBarrier.cpp
  engine/platform/vxosRegistry.cpp
)
vx_unity_group(engine vxplatform_2
  engine/platform/vxosSharedMemory.cpp
  engine/platform/vxosSocket.cpp
  engine/platform/vxosSocketPath.cpp
  engine/platform/vxosStringList.cpp
  engine/platform/vxosSync.cpp
  engine/platform/vxosThreadEnd.cpp
  engine/platform/vxosThreadPriority.cpp
  engine/platform/vxosVirtualMemory.cpp
  engine/platform/vxosMemoryStatus.cpp
)
vx_unity_group(engine vxremote_0
  engine/remote/vxllPluginBase.cpp
  engine/remote/vxllTransport.cpp
  engine/remote/vxnpNamedPipeTransport.cpp
  engine/remote/vxreRemoteCursor.cpp
  engine/remote/vxreRemoteDatabase.cpp
  engine/remote/vxreRemoteStartup.cpp
)
vx_unity_group(engine vxremote_1
  engine/remote/vxreRemoteStatement.cpp
  engine/remote/vxtmSharedMemoryTransport.cpp
  engine/remote/vxtwWinsockTransport.cpp
)
vx_unity_group(engine vxremotehandler_0
  engine/remote/handler/vxrhCursorDataMessages.cpp
  engine/remote/handler/vxrhCursorMessages.cpp
  engine/remote/handler/vxrhDatabaseMessages.cpp
  engine/remote/handler/vxrhSessionMessages.cpp
  engine/remote/handler/vxrhStatementMessages.cpp
  engine/remote/handler/vxrhTransContextMessages.cpp
)
vx_unity_group(engine vxrestructure_0
  engine/restructure/vxrsStartup.cpp
  engine/restructure/vxsdFieldMapper.cpp
  engine/restructure/vxsdFieldMapperBase.cpp
  engine/restructure/vxsdFieldMapperCommon.cpp
  engine/restructure/vxsdFieldMapperDateTime.cpp
  engine/restructure/vxsdFieldMapperDescriptor.cpp
  engine/restructure/vxsdFieldMapperEngineBase.cpp
  engine/restructure/vxsdFieldMapperNumeric.cpp
  engine/restructure/vxsdFieldMapperText.cpp
)
vx_unity_group(engine vxrestructure_1
  engine/restructure/vxsdFieldMapperParse.cpp
  engine/restructure/vxsdRecordMapperDescriptor.cpp
  engine/restructure/vxsdRecordMapperEngineBase.cpp
  engine/restructure/vxsrFieldMapperEngine.cpp
  engine/restructure/vxsrFieldMapperEngineAutoInc.cpp
  engine/restructure/vxsrRecordMapperEngine.cpp
  engine/restructure/vxsdTableMapperDescriptor.cpp
)
vx_unity_group(engine vxserver_0
  engine/server/vxseFulltextEngineCursor.cpp
  engine/server/vxseFulltextEngineTable.cpp
  engine/server/vxseRefIntEngine.cpp
  engine/server/vxsrBlobLinkHandler.cpp
  engine/server/vxsrFieldMapper.cpp
  engine/server/vxsrServerBaseCursor.cpp
)
vx_unity_group(engine vxserver_1
  engine/server/vxsrServerDatabase.cpp
  engine/server/vxsrServerEngine.cpp
  engine/server/vxsrServerFolder.cpp
  engine/server/vxsrServerMappingCursor.cpp
  engine/server/vxsrServerSession.cpp
  engine/server/vxsrServerStartup.cpp
  engine/server/vxsrServerTable.cpp
)
vx_unity_group(engine vxserver_2
  engine/server/vxsrServerTasks.cpp
  engine/server/vxsrServerTransactions.cpp
  engine/server/vxseFulltextTokenIndexCursor.cpp
  engine/server/vxsrServerTableCursor.cpp
)
vx_unity_group(engine vxsqlbase_0
  engine/sql/base/vxsqlBase.cpp
  engine/sql/base/vxsqlBaseFieldRef.cpp
  engine/sql/base/vxsqlBaseStartup.cpp
  engine/sql/base/vxsqlBaseStream.cpp
  engine/sql/base/vxsqlDicTables.cpp
  engine/sql/base/vxsqlDicTablesRoutines.cpp
)
vx_unity_group(engine vxsqlbase_1
  engine/sql/base/vxsqlPSMDictionary.cpp
  engine/sql/base/vxsqlProxies.cpp
  engine/sql/base/vxsqlProxiesField.cpp
  engine/sql/base/vxsqlProxiesFieldDefs.cpp
  engine/sql/base/vxsqlProxiesRecordCopier.cpp
  engine/sql/base/vxsqlProxiesRecordHash.cpp
  engine/sql/base/vxsqlProxiesTable.cpp
  engine/sql/base/vxsqlProxiesTableOrder.cpp
)
vx_unity_group(engine vxsqlbase_2
  engine/sql/base/vxsqlProxiesTableResult.cpp
  engine/sql/base/vxsqlProxiesValues.cpp
  engine/sql/base/vxsqlBaseScript.cpp
  engine/sql/base/vxsqlDicTablesSchema.cpp
)
vx_unity_group(engine vxsqlexpr_0
  engine/sql/expr/vxsqlAggregates.cpp
  engine/sql/expr/vxsqlCast.cpp
  engine/sql/expr/vxsqlCompareFast.cpp
  engine/sql/expr/vxsqlCondExp.cpp
  engine/sql/expr/vxsqlCondExpTypes.cpp
  engine/sql/expr/vxsqlCondition.cpp
  engine/sql/expr/vxsqlExprStartup.cpp
  engine/sql/expr/vxsqlLikePattern.cpp
)
vx_unity_group(engine vxsqlexpr_1
  engine/sql/expr/vxsqlLiterals.cpp
  engine/sql/expr/vxsqlNativeComparers.cpp
  engine/sql/expr/vxsqlPredicates.cpp
  engine/sql/expr/vxsqlRowRange.cpp
  engine/sql/expr/vxsqlSimpleFunc.cpp
  engine/sql/expr/vxsqlSimplify.cpp
  engine/sql/expr/vxsqlVariantOps.cpp
)
vx_unity_group(engine vxsqlfront_0
  engine/sql/front/vxSQLGrammar.cpp
  engine/sql/front/vxSQLParse.cpp
  engine/sql/front/vxSQLParseBuild.cpp
  engine/sql/front/vxSQLParseBuildQuery.cpp
  engine/sql/front/vxSQLParseBuildStmt.cpp
  engine/sql/front/vxSQLParserBase.cpp
  engine/sql/front/vxSQLTok.cpp
  engine/sql/front/vxsqlBuiltinFuncs.cpp
  engine/sql/front/vxsqlEngineLog.cpp
)
vx_unity_group(engine vxsqlfront_1
  engine/sql/front/vxsqlEngine.cpp
  engine/sql/front/vxsqlFrontStartup.cpp
  engine/sql/front/vxsqlFunctionOrganizer.cpp
  engine/sql/front/vxsqlEngineFilter.cpp
)
vx_unity_group(engine vxsqlquery_0
  engine/sql/query/vxsqlColumnCalculator.cpp
  engine/sql/query/vxsqlDicTableFilter.cpp
  engine/sql/query/vxsqlJoinKeys.cpp
  engine/sql/query/vxsqlLiveCursor.cpp
  engine/sql/query/vxsqlOrderItems.cpp
  engine/sql/query/vxsqlQuerySets.cpp
  engine/sql/query/vxsqlQueryStartup.cpp
  engine/sql/query/vxsqlRowBuilder.cpp
)
vx_unity_group(engine vxsqlquery_1
  engine/sql/query/vxsqlRowBuilderHashJoin.cpp
  engine/sql/query/vxsqlRowBuilderIndexes.cpp
  engine/sql/query/vxsqlRowBuilderMergeJoin.cpp
  engine/sql/query/vxsqlRowBuilderPlan.cpp
  engine/sql/query/vxsqlTableExpEval.cpp
  engine/sql/query/vxsqlTableExpHelpers.cpp
  engine/sql/query/vxsqlTableExpJoin.cpp
  engine/sql/query/vxsqlTableExpKeys.cpp
)
vx_unity_group(engine vxsqlquery_2
  engine/sql/query/vxsqlTableExpLive.cpp
  engine/sql/query/vxsqlTableExpPaths.cpp
  engine/sql/query/vxsqlTableExpRefs.cpp
  engine/sql/query/vxsqlTableExpSelect.cpp
  engine/sql/query/vxsqlTableExpSet.cpp
)
vx_unity_group(engine vxsqlstatements_0
  engine/sql/statements/vxsqlDataDef.cpp
  engine/sql/statements/vxsqlDataDefAlter.cpp
  engine/sql/statements/vxsqlDataDefTable.cpp
  engine/sql/statements/vxsqlDataManip.cpp
  engine/sql/statements/vxsqlDicTableFacts.cpp
  engine/sql/statements/vxsqlPSM.cpp
  engine/sql/statements/vxsqlPSMStatements.cpp
)
vx_unity_group(engine vxsqlstatements_1
  engine/sql/statements/vxsqlPSMTriggers.cpp
  engine/sql/statements/vxsqlStatementsStartup.cpp
  engine/sql/statements/vxsqlStmtCommon.cpp
  engine/sql/statements/vxsqlTest.cpp
  engine/sql/statements/vxsqlViews.cpp
  engine/sql/statements/vxsqlPSMCall.cpp
)
vx_unity_group(engine vxstorage_0
  engine/storage/vxseAutoIncEngineSimple.cpp
  engine/storage/vxseBlobEngineSegmented.cpp
  engine/storage/vxseBlobEngineSimple.cpp
  engine/storage/vxseBlockHeapEngineNonfragmenting.cpp
  engine/storage/vxseEncryptionEngineBlowfishRC4.cpp
  engine/storage/vxseHeaderAccess.cpp
  engine/storage/vxseIndexEngineStaticKeyBstarTree.cpp
)
vx_unity_group(engine vxstorage_1
  engine/storage/vxseIndicesEngineSimple.cpp
  engine/storage/vxseJournalEngine.cpp
  engine/storage/vxseRecordCompressionEngineSmart.cpp
  engine/storage/vxseSortEngineMerge.cpp
  engine/storage/vxseStreamEngineSimple.cpp
  engine/storage/vxseTemporaryStorageChunked.cpp
)
vx_unity_group(engine vxstorage_2
  engine/storage/vxsrAutoIncEngineBase.cpp
  engine/storage/vxsrBlobEngineBase.cpp
  engine/storage/vxsrBlobHandlerCaching.cpp
  engine/storage/vxsrBlobHandlerPassthrough.cpp
  engine/storage/vxsrBlockAccess.cpp
  engine/storage/vxsrBlockHeapEngineBase.cpp
  engine/storage/vxsrBufferManager.cpp
  engine/storage/vxsrBufferManagerTiers.cpp
  engine/storage/vxseHeapEngineCached.cpp
)
vx_unity_group(engine vxstorage_3
  engine/storage/vxsrDataDictionary.cpp
  engine/storage/vxsrEncryptionEngineBase.cpp
  engine/storage/vxsrFileHandling.cpp
  engine/storage/vxsrFileImplWin32.cpp
  engine/storage/vxsrFulltextEngineBase.cpp
  engine/storage/vxsrHeapEngineBase.cpp
  engine/storage/vxsrIndexEngineBase.cpp
  engine/storage/vxsrRecordCompressionEngineBase.cpp
  engine/storage/vxseRecordEngineStatic.cpp
)
vx_unity_group(engine vxstorage_4
  engine/storage/vxsrRecordEngineBase.cpp
  engine/storage/vxsrRefIntEngineBase.cpp
  engine/storage/vxsrSortEngineBase.cpp
  engine/storage/vxsrStartup.cpp
  engine/storage/vxsrStreamEngineBase.cpp
  engine/storage/vxsrSubEngineBase.cpp
  engine/storage/vxsrSystemStorage.cpp
  engine/storage/vxsrTableLockContainer.cpp
  engine/storage/vxseRecordEngineVariable.cpp
)
vx_unity_group(engine vxstorage_5
  engine/storage/vxsrTemporaryCursor.cpp
  engine/storage/vxsrTemporaryStorageBase.cpp
  engine/storage/vxsrTimeoutHandling.cpp
  engine/storage/vxsrTransactions.cpp
)
vx_unity_group(fuzz vxfuzztargets_0
  fuzz/vxFuzzTargets.cpp
  fuzz/fuzz_filer.cpp
  fuzz/fuzz_dictionary_stream.cpp
  fuzz/fuzz_filter_stream.cpp
  fuzz/fuzz_filter_tree.cpp
  fuzz/fuzz_key_bookmark.cpp
  fuzz/fuzz_text_parse.cpp
)
vx_unity_group(fuzz vxfuzztargets_1
  fuzz/fuzz_table_file.cpp
  fuzz/fuzz_journal.cpp
  fuzz/fuzz_client_field.cpp
  fuzz/fuzz_blob_items.cpp
  fuzz/fuzz_mapper_stream.cpp
  fuzz/fuzz_stream_file.cpp
  fuzz/fuzz_record_file.cpp
)
vx_unity_group(fuzz vxfuzztargets_2
  fuzz/fuzz_index_file.cpp
  fuzz/fuzz_descriptors.cpp
  fuzz/fuzz_field_convert.cpp
  fuzz/fuzz_remote_wire.cpp
  fuzz/fuzz_sql_tokenize.cpp
  fuzz/fuzz_sql_parse.cpp
  fuzz/fuzz_filter_text.cpp
)
vx_unity_group(fuzz vxfuzztargets_3
  fuzz/fuzz_registry_key.cpp
  fuzz/fuzz_server_settings.cpp
  fuzz/fuzz_bit_array.cpp
  fuzz/fuzz_batch_stream.cpp
  fuzz/fuzz_mapping_bookmark.cpp
  fuzz/fuzz_sql_node_stream.cpp
  fuzz/fuzz_sql_literal_text.cpp
)
vx_unity_group(fuzz vxfuzztargets_4
  fuzz/fuzz_like_pattern.cpp
  fuzz/fuzz_task_status.cpp
  fuzz/fuzz_shared_memory.cpp
  fuzz/fuzz_mailslot.cpp
  fuzz/fuzz_remote_replies.cpp
  fuzz/fuzz_query_text.cpp
  fuzz/fuzz_statement_reply.cpp
  fuzz/fuzz_param_data.cpp
)
vx_unity_group(fuzz vxfuzztargets_5
  fuzz/fuzz_dataset_batch.cpp
  fuzz/fuzz_app_text.cpp
  fuzz/fuzz_locale_compare.cpp
  fuzz/fuzz_sql_script.cpp
)
vx_unity_group(tests test_app_0
  tests/app/test_KelBaseClasses.cpp
  tests/app/test_KelDBEngines.cpp
  tests/app/test_KelDBTables.cpp
  tests/app/test_KelSQLObjects.cpp
  tests/app/test_KelSysUtils.cpp
  tests/app/test_brenvik.cpp
  tests/app/test_brenvikRemote.cpp
  tests/app/test_corlaneUnit.cpp
)
vx_unity_group(tests test_client_0
  tests/client/test_vxdbAppendMissing.cpp
  tests/client/test_vxdbBase.cpp
  tests/client/test_vxdb.cpp
  tests/client/test_vxdbQuery.cpp
)
vx_unity_group(tests test_client_1
  tests/client/test_vxdfFields.cpp
  tests/client/test_vxdfFilterExpr.cpp
  tests/client/test_vxpvPlatform.cpp
  tests/client/test_vxdbConversion.cpp
  tests/client/test_vxdfDataSet.cpp
)
vx_unity_group(tests test_client_2
  tests/client/test_vxdbDataSet.cpp
  tests/client/test_vxdbDataSetStandIn.cpp
)
vx_unity_group(tests test_dictionary_0
  tests/dictionary/test_bookmarks.cpp
  tests/dictionary/test_dictionary_descriptors.cpp
  tests/dictionary/test_dictionary_indices.cpp
  tests/dictionary/test_dictionary_model.cpp
  tests/dictionary/test_field_types.cpp
)
vx_unity_group(tests test_dictionary_1
  tests/dictionary/test_filter_descriptors.cpp
  tests/dictionary/test_filter_expressions.cpp
  tests/dictionary/test_filter_hub.cpp
  tests/dictionary/test_server_objects.cpp
  tests/dictionary/test_validations.cpp
)
vx_unity_group(tests test_dictionary_2
  tests/dictionary/test_vxsdDataDictionaryRefInt.cpp
  tests/dictionary/test_vxsdTableMapperDescriptorBase.cpp
  tests/dictionary/test_abstract_engine.cpp
  tests/dictionary/test_default_values.cpp
)
vx_unity_group(tests test_dictionary_3
  tests/dictionary/test_key_field_engines.cpp
  tests/dictionary/test_vxsdDataDictionaryFulltext.cpp
  tests/dictionary/test_dictionary_stream.cpp
  tests/dictionary/test_key_engines.cpp
)
vx_unity_group(tests test_foundation_0
  tests/foundation/test_blowfish.cpp
  tests/foundation/test_checksum.cpp
  tests/foundation/test_components.cpp
  tests/foundation/test_exceptions.cpp
  tests/foundation/test_fillmove.cpp
  tests/foundation/test_lists.cpp
  tests/foundation/test_lockedfuncs.cpp
  tests/foundation/test_mm_blocks.cpp
)
vx_unity_group(tests test_foundation_1
  tests/foundation/test_mm_core.cpp
  tests/foundation/test_mm_manager.cpp
  tests/foundation/test_portal.cpp
  tests/foundation/test_registries.cpp
  tests/foundation/test_streams.cpp
  tests/foundation/test_sync.cpp
  tests/foundation/test_threads.cpp
  tests/foundation/test_utils.cpp
)
vx_unity_group(tests test_platform_0
  tests/platform/test_clock.cpp
  tests/platform/test_messages.cpp
  tests/platform/test_nls.cpp
  tests/platform/test_vxosFile.cpp
  tests/platform/test_vxosRegistry.cpp
  tests/platform/test_vxosThreadEnd.cpp
  tests/platform/test_vxosVirtualMemory.cpp
)
vx_unity_group(tests test_remote_0
  tests/remote/test_remoteContract.cpp
  tests/remote/test_vxServerConcurrency.cpp
  tests/remote/test_vxServerProcess.cpp
  tests/remote/test_vxllTransport.cpp
  tests/remote/test_vxnpNamedPipeTransport.cpp
  tests/remote/test_vxptBasePooledTransport.cpp
  tests/remote/test_vxreRemoteServerEngine.cpp
)
vx_unity_group(tests test_remote_1
  tests/remote/test_vxreRemoteStartup.cpp
  tests/remote/test_vxrhCommandHandler.cpp
  tests/remote/test_vxtmSharedMemoryTransport.cpp
  tests/remote/test_vxtwWinsockTransport.cpp
)
vx_unity_group(tests test_restructure_0
  tests/restructure/test_vxsdFieldMapperBase.cpp
  tests/restructure/test_vxsdFieldMapperDateTime.cpp
  tests/restructure/test_vxsdRecordMapperDescriptor.cpp
  tests/restructure/test_vxsrRecordMapperEngine.cpp
  tests/restructure/test_vxsdFieldMapperNumeric.cpp
  tests/restructure/test_vxsdFieldMapperParse.cpp
  tests/restructure/test_vxsdFieldMapperText.cpp
)
vx_unity_group(tests test_server_0
  tests/server/test_vxseFulltextTable.cpp
  tests/server/test_vxseRefIntEngine.cpp
  tests/server/test_vxsrFieldMapper.cpp
  tests/server/test_vxsrServerBaseCursor.cpp
)
vx_unity_group(tests test_server_1
  tests/server/test_vxsrServerMappingCursor.cpp
  tests/server/test_vxsrServerParkedFiles.cpp
  tests/server/test_vxsrServerTable.cpp
)
vx_unity_group(tests test_server_2
  tests/server/test_vxseFulltextEngineCursor.cpp
  tests/server/test_vxseFulltextEngineTable.cpp
  tests/server/test_vxseFulltextTokenIndexCursor.cpp
  tests/server/test_vxsrServerEngine.cpp
  tests/server/test_vxsrServerFolder.cpp
  tests/server/test_vxsrServerSession.cpp
  tests/server/test_vxsrServerTransactions.cpp
)
vx_unity_group(tests test_server_3
  tests/server/test_vxsrServerDatabase.cpp
  tests/server/test_vxsrServerReopen.cpp
  tests/server/test_vxsrServerTableCursorProbeMemo.cpp
  tests/server/test_vxsrServerTasks.cpp
)
vx_unity_group(tests test_server_4
  tests/server/test_vxsrServerParkedTables.cpp
  tests/server/test_vxsrServerTableCursor.cpp
)
vx_unity_group(tests test_server_5
  tests/server/test_vxseFulltextTokenPostings.cpp
  tests/server/test_vxsrServerTableCursorInserts.cpp
)
vx_unity_group(tests test_slt_0
  tests/slt/test_sqllogictest.cpp
  tests/slt/test_vxSltRules.cpp
)
vx_unity_group(tests test_sql_0
  tests/sql/test_vxSQLParse.cpp
  tests/sql/test_vxSQLParserBase.cpp
  tests/sql/test_vxsqlAllocationFailures.cpp
  tests/sql/test_vxsqlBuiltinFuncs.cpp
  tests/sql/test_vxsqlConcurrentSessions.cpp
  tests/sql/test_vxsqlDdlKeys.cpp
)
vx_unity_group(tests test_sql_1
  tests/sql/test_vxsqlDifferentialFindings.cpp
  tests/sql/test_vxsqlDurability.cpp
  tests/sql/test_vxsqlEngine.cpp
  tests/sql/test_vxsqlFastPaths.cpp
  tests/sql/test_vxsqlFractionalKeys.cpp
  tests/sql/test_vxsqlFunctionOrganizer.cpp
  tests/sql/test_vxsqlGroupedJoins.cpp
)
vx_unity_group(tests test_sql_2
  tests/sql/test_vxsqlJoinAndParseFaults.cpp
  tests/sql/test_vxsqlJoinPlans.cpp
  tests/sql/test_vxsqlKeyProbes.cpp
  tests/sql/test_vxsqlNameOrder.cpp
  tests/sql/test_vxsqlOpenFindings.cpp
  tests/sql/test_vxsqlOrderedRows.cpp
  tests/sql/test_vxsqlPredicateFaults.cpp
)
vx_unity_group(tests test_sql_3
  tests/sql/test_vxsqlQueryText.cpp
  tests/sql/test_vxsqlRoutineNames.cpp
  tests/sql/test_vxsqlRowBuilderLog.cpp
  tests/sql/test_vxsqlSelectFaults.cpp
  tests/sql/test_vxsqlStatementFaults.cpp
  tests/sql/test_vxsqlSuiteFindings.cpp
  tests/sql/test_vxsqlTableChanges.cpp
)
vx_unity_group(tests test_sql_4
  tests/sql/test_vxsqlKeptResults.cpp
  tests/sql/test_vxsqlTableExpKeys.cpp
)
vx_unity_group(tests test_sql_5
  tests/sql/test_vxSQLTok.cpp
  tests/sql/test_vxsqlDdlDurability.cpp
  tests/sql/test_vxsqlHeldResults.cpp
  tests/sql/test_vxsqlIndexOrder.cpp
)
vx_unity_group(tests test_sqlbase_0
  tests/sqlbase/test_vxsqlBase.cpp
  tests/sqlbase/test_vxsqlBaseFieldRef.cpp
  tests/sqlbase/test_vxsqlBaseStream.cpp
  tests/sqlbase/test_vxsqlDicTables.cpp
  tests/sqlbase/test_vxsqlDicTablesSql.cpp
  tests/sqlbase/test_vxsqlPSMDictionary.cpp
  tests/sqlbase/test_vxsqlProxies.cpp
)
vx_unity_group(tests test_sqlbase_1
  tests/sqlbase/test_vxsqlProxiesCreate.cpp
  tests/sqlbase/test_vxsqlProxiesFieldDefs.cpp
  tests/sqlbase/test_vxsqlProxiesRecordCopier.cpp
  tests/sqlbase/test_vxsqlProxiesRecordHash.cpp
  tests/sqlbase/test_vxsqlProxiesTable.cpp
  tests/sqlbase/test_vxsqlProxiesTableIndex.cpp
  tests/sqlbase/test_vxsqlProxiesTableResult.cpp
  tests/sqlbase/test_vxsqlProxiesValues.cpp
)
vx_unity_group(tests test_sqlexpr_0
  tests/sqlexpr/test_vxsqlAggregates.cpp
  tests/sqlexpr/test_vxsqlCast.cpp
  tests/sqlexpr/test_vxsqlCondExp.cpp
  tests/sqlexpr/test_vxsqlCondExpTypes.cpp
  tests/sqlexpr/test_vxsqlCondition.cpp
  tests/sqlexpr/test_vxsqlLikePattern.cpp
  tests/sqlexpr/test_vxsqlLiterals.cpp
  tests/sqlexpr/test_vxsqlPredicates.cpp
)
vx_unity_group(tests test_sqlexpr_1
  tests/sqlexpr/test_vxsqlRowRange.cpp
  tests/sqlexpr/test_vxsqlSimpleFunc.cpp
  tests/sqlexpr/test_vxsqlSimplify.cpp
)
vx_unity_group(tests test_sqlquery_0
  tests/sqlquery/test_vxsqlColumnCalculator.cpp
  tests/sqlquery/test_vxsqlJoinKeys.cpp
  tests/sqlquery/test_vxsqlQuerySets.cpp
  tests/sqlquery/test_vxsqlRowBuilder.cpp
  tests/sqlquery/test_vxsqlRowBuilderPlans.cpp
)
vx_unity_group(tests test_sqlquery_1
  tests/sqlquery/test_vxsqlSelectEval.cpp
  tests/sqlquery/test_vxsqlTableExp.cpp
)
vx_unity_group(tests test_sqlstatements_0
  tests/sqlstatements/test_vxsqlDataDef.cpp
  tests/sqlstatements/test_vxsqlDataDefAlter.cpp
  tests/sqlstatements/test_vxsqlDataManip.cpp
  tests/sqlstatements/test_vxsqlDataManipRows.cpp
  tests/sqlstatements/test_vxsqlPSM.cpp
  tests/sqlstatements/test_vxsqlTest.cpp
  tests/sqlstatements/test_vxsqlViews.cpp
)
vx_unity_group(tests test_storage_0
  tests/storage/test_encryption.cpp
  tests/storage/test_flushthread.cpp
  tests/storage/test_headeraccess.cpp
  tests/storage/test_tempstorage.cpp
  tests/storage/test_timeouts.cpp
)
vx_unity_group(tests test_storage_1
  tests/storage/test_vxseAutoIncEngineSimple.cpp
  tests/storage/test_vxseBlobEngineSegmented.cpp
  tests/storage/test_vxseBlobEngineSimple.cpp
  tests/storage/test_vxseBlockHeapEngineNonfragmenting.cpp
  tests/storage/test_vxseHeapEngineCached.cpp
  tests/storage/test_vxseIndexEngineStaticKeyBstarTree.cpp
)
vx_unity_group(tests test_storage_2
  tests/storage/test_vxseRecordCompressionEngineSmart.cpp
  tests/storage/test_vxseRecordEngineVariable.cpp
  tests/storage/test_vxseSortEngineMerge.cpp
  tests/storage/test_vxseStreamEngineSimple.cpp
  tests/storage/test_vxsrBlobEngineBase.cpp
  tests/storage/test_vxsrBlobHandlers.cpp
  tests/storage/test_vxsrBufferManagerHits.cpp
)
vx_unity_group(tests test_storage_3
  tests/storage/test_vxsrBufferManagerRandomised.cpp
  tests/storage/test_vxsrDataDictionary.cpp
  tests/storage/test_vxsrSubEngineBase.cpp
  tests/storage/test_vxsrSystemStorage.cpp
)
vx_unity_group(tests test_storage_4
  tests/storage/test_buffermanager.cpp
  tests/storage/test_journal.cpp
  tests/storage/test_transactions.cpp
)
vx_unity_group(tests test_storage_5
  tests/storage/test_vxseIndicesEngineSimple.cpp
  tests/storage/test_vxseRecordEngineStatic.cpp
  tests/storage/test_vxsrTableLockContainer.cpp
  tests/storage/test_files.cpp
)
