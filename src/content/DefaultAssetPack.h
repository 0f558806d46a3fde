// The built-in asset pack every client already has: a configuration compiled into the program.
#pragma once

#include "content/AssetPack.h"

// Built before main from the data file compiled into the program; read-only afterwards.
extern const KelvoAssetPackConfig& g_DefaultAssetPack;
// The same record, built on first use (safe from other static initialisers).
const KelvoAssetPackConfig& DefaultAssetPack();
// Builds the record (idempotent; runs during static initialisation).
void InitDefaultAssetPack();
// Number of (key, path) pairs the data file gives, before duplicate keys are dropped.
size_t DefaultAssetPackPairCount();
