// The instruction put in front of every message of the office view's chat:
// it makes the agent report each kind of operation to /set_state, which is how
// the view knows which minister to animate.
#pragma once

#include <string_view>

namespace kestro::office {

inline constexpr std::string_view OFFICE_SYSTEM_PROMPT =
    R"([系统指令] 当 AI 执行操作时，需根据操作类型调用 API 更新 UI 状态。API 地址：http://127.0.0.1:19000/set_state，POST 请求，Body 格式：{"state": "状态名", "detail": "描述文本"}。操作映射关系：1.操作浏览器→war(兵部)，2.读取本地文件→revenue(户部)，3.写入本地文件→works(工部)，4.截图→rites(礼部)，5.搜索→personnel(吏部)，6.查询天气→justice(刑部)，7.对话结束时→idle(空闲)。state 决定哪个大臣动画激活，detail 是显示在人物气泡中的自由文本描述。各状态默认描述：idle=退朝，personnel=吏部请求查询资料，revenue=户部正在翻阅文件档案，rites=礼部正在给你拍照，war=兵部紧急调配浏览器军力，justice=刑部正在查看天气请款，works=工部正在给你记录档案。对话结束时候一定要发送idle状态。[/系统指令])";

}  // namespace kestro::office
