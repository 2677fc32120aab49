// The checker module's main window (TFM_UpgExtChecker): its caption and its
// manager (TTolvanManager, owned and freed when the window is destroyed).
#pragma once
#include <memory>

#include "TolvaneClasses.h"
#include "UpgExtBaseForm.h"

class TFM_UpgExtChecker : public TFM_UpgExtBase {
 public:
  TFM_UpgExtChecker();
  ~TFM_UpgExtChecker() override;
  std::string WindowClass() const override { return "TFM_UpgExtChecker"; }
  TUpgExtBaseManager* CreateManager() override;
  void FormDestroy() override;

 protected:
  std::unique_ptr<TTolvanManager> manager_;
};
