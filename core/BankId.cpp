/*
 * Turns a BankId into the text that parseBankQualifier reads: ROM banks, slots and aux banks print
 * their index, and language-card parts print their sub.
 */
#include "core/BankId.h"

std::string bankName(const BankId& bank) {
  switch (bank.kind) {
    case BankId::any:
      return "*";
    case BankId::main:
      return "main";
    case BankId::aux:
      return "aux" + std::to_string(bank.index);
    case BankId::lc:
      return "lc" + std::to_string(bank.sub);
    case BankId::auxLc:
      // Example: aux bank 1, part 2 prints as "aux1lc2".
      return "aux" + std::to_string(bank.index) + "lc" + std::to_string(bank.sub);
    case BankId::rom:
      return "rom" + std::to_string(bank.index);
    case BankId::slot:
      return "slot" + std::to_string(bank.index);
    case BankId::io:
      return "io";
    case BankId::flat:
      return "flat";
    case BankId::ignored:
      return "ignored";
    // Kinds outside the ten listed print as "?", which parseBankQualifier refuses.
    default:
      return "?";
  }
}
