// Everything the command table needs of this subsystem: the command bodies
// and the readers of their argument records.
#pragma once

#include "gateway/agent_workspace.hpp"
#include "gateway/config_paths.hpp"
#include "gateway/credentials.hpp"
#include "gateway/model_commands.hpp"
#include "gateway/model_records.hpp"
#include "gateway/safety_rules.hpp"
#include "gateway/skill_entries.hpp"
#include "gateway/skill_install.hpp"
#include "gateway/skill_records.hpp"
