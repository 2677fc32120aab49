// The checker module's main window (TolvaneForm).
#include "TolvaneForm.h"

#include "kpApplication.h"

TFM_UpgExtChecker::TFM_UpgExtChecker() {
  Caption = "Převod dat modulu Checker";
  RegisterHandle(WindowClass());  // the handle carries this window's own class name
}

TFM_UpgExtChecker::~TFM_UpgExtChecker() { FormDestroy(); }

TUpgExtBaseManager* TFM_UpgExtChecker::CreateManager() {
  manager_ = std::make_unique<TTolvanManager>();
  manager_->Init();
  return manager_.get();
}

void TFM_UpgExtChecker::FormDestroy() {
  Manager = nullptr;
  manager_.reset();
}
