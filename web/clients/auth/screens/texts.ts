// Every fixed text of the sign-in screens, in one place. Failure texts come from the sign-in code
// table (`authText`); nothing the service sends is shown but the identity's own fields.
import type { SignInBusy } from "../sign-in-controller";

export const FRAME_TEXTS = {
  mark: "✦",
  product: "Veltaro",
  edition: "角色对话终端",
  storyLabel: "欢迎使用 Veltaro",
  storyTagline: " 为每一次相遇，留一席空间",
  headingFirst: "从一句你好，",
  headingSecond: "到无限可能",
  headingStop: "。",
  lineFirst: "与角色交谈，让声音、表情与动作",
  lineSecond: "成为日常的一部分。",
  voice: "你的声音，让故事继续",
  counter: "01 / ∞",
  footerAccount: "由 Marlect 账号连接",
  footerMotto: "相遇 · 交谈 · 陪伴",
} as const;

export const SIGN_IN_TEXTS = {
  step: "01 / 建立连接",
  heading: "欢迎回来",
  hint: "使用 Marlect 账号，继续与你的角色交谈。",
  disabledHint: "登录尚未启用。",
  legend: "账号与密码",
  usernameLabel: "用户名或邮箱",
  usernamePlaceholder: "输入用户名或邮箱",
  passwordLabel: "密码",
  passwordPlaceholder: "输入密码",
  submit: "登录",
  submitting: "正在登录…",
  restore: "恢复保存的登录",
  restoring: "正在恢复…",
  register: "没有账号？注册账号",
  verify: "验证邮箱",
  retrySignOut: "重试注销",
} as const;

export const REGISTRATION_TEXTS = {
  step: "02 / 开启新的旅程",
  createHeading: "创建你的账号",
  verifyHeading: "验证你的邮箱",
  verifiedHeading: "邮箱验证成功",
  hint: "创建 Marlect 账号，在这里开始第一次对话。",
  nameLabel: "昵称",
  namePlaceholder: "希望我们如何称呼你",
  emailLabel: "邮箱",
  emailPlaceholder: "用于登录与验证的邮箱",
  passwordLabel: "密码（8–128 位）",
  passwordPlaceholder: "设置 8–128 位密码",
  confirmLabel: "确认密码",
  confirmPlaceholder: "再次输入密码",
  submit: "注册",
  mismatch: "两次输入的密码不一致，请重新输入。",
  haveCode: "已收到验证邮件？验证邮箱",
  invalidEmail: "请先填写有效的注册邮箱。",
  codeLabel: "邮箱验证码",
  send: "发送验证码",
  resendSuffix: " 秒后可重发",
  sent: "验证码已发送，请查收邮箱。",
  verify: "验证邮箱",
  verified: "请使用刚注册的邮箱和密码登录。",
  back: "返回登录",
} as const;

/** The line that names the address a code goes to. */
export const codeTarget = (email: string): string => `向 ${email} 发送验证码后，在此完成验证。`;

export const BUSY_TEXTS: Readonly<Record<SignInBusy, string>> = {
  signup: "正在注册…",
  sendotp: "正在发送验证码…",
  verifyotp: "正在验证邮箱…",
  login: "正在登录…",
  restore: "正在恢复保存的登录…",
  logout: "正在注销…",
  idle: "未登录",
};

export const UNCONFIRMED_REVOCATION_TEXT = "本地登录信息已清除，但远程注销尚未确认。";

export const SIGNED_IN_TEXTS = {
  heading: "已登录",
  subject: "身份",
  email: "邮箱",
  signOut: "注销",
} as const;
