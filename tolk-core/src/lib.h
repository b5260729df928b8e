#pragma once
namespace tolk {}
