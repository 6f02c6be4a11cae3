// The zh-CN texts of the auth namespace.
export default {
  "session": {
    "toast": {
      "readFailed": "读取登录状态失败：{{error}}",
      "loginSuccess": "登录成功",
      "loginFailed": "登录失败：{{error}}",
      "timeout": "登录超时，请重试",
      "startFailed": "无法开始登录：{{error}}",
      "logoutSuccess": "已退出登录",
      "logoutFailed": "退出登录失败：{{error}}"
    }
  }
};
