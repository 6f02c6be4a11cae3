#!/usr/bin/python3
"""Writes segmenter_cases.tsv: sentences with jieba's own accurate and search-mode cuts.

Run with the interpreter that sees Debian's python3-jieba:
    /usr/bin/python3 app/index/testdata/make_segmenter_cases.py

Each line: input TAB lcut tokens TAB lcut_for_search tokens, tokens separated by one space.
In every field a backslash is written "\\\\", and every white-space or control character
(space included) is written "\\u{hex}", so tokens never contain the separators; a "#"
that opens a line is written "\\u{23}", since lines starting with "#" are comments.
"""

import logging
import os
import random
import re
import tempfile

import jieba

HERE = os.path.dirname(os.path.abspath(__file__))

HAND = [
    # Exam questions and teaching text.
    "已知函数f(x)=x²-2x+3，求f(x)在区间[0,3]上的最大值和最小值。",
    "如图所示，在△ABC中，∠C=90°，AC=3，BC=4，求AB的长。",
    "下列关于细胞呼吸的叙述，正确的是（　　）",
    "阅读下面的文言文，完成10～13题。",
    "将一定质量的铁粉加入到硫酸铜溶液中，充分反应后过滤。",
    "小明从家出发，以每小时5千米的速度步行去学校，用了24分钟。",
    "请用“虽然……但是……”造句。",
    "根据材料一和材料二，概括我国农业现代化面临的主要问题。",
    "牛顿第二定律指出，物体加速度的大小跟作用力成正比，跟物体的质量成反比。",
    "勾股定理的证明方法有很多种，其中赵爽弦图最为著名。",
    "设等差数列{an}的前n项和为Sn，若a3=5，S5=25，求通项公式。",
    "光合作用的场所是叶绿体，呼吸作用的主要场所是线粒体。",
    "《红楼梦》是中国古典四大名著之一，作者是曹雪芹。",
    "中华人民共和国成立于1949年10月1日。",
    "我来到北京清华大学",
    "他来到了网易杭研大厦",
    "小明硕士毕业于中国科学院计算所，后在日本京都大学深造",
    "工信处女干事每月经过下属科室都要亲口交代24口交换机等技术性器件的安装工作",
    "结婚的和尚未结婚的",
    "南京市长江大桥",
    "研究生命的起源",
    "这是一个伸手不见五指的黑夜。我叫孙悟空，我爱北京，我爱Python和C++。",
    "我不喜欢日本和服。",
    "雷猴回归人间。",
    "永和服装饰品有限公司",
    "我爱北京天安门",
    "abc",
    "隐马尔可夫",
    "数学期末考试试卷（A卷）",
    "本试卷满分150分，考试时间120分钟。",
    "一、选择题：本题共8小题，每小题5分，共40分。",
    "二、填空题（每空2分）",
    "答案：B；解析：由题意可知，x>0且x≠1。",
    "2023-2024学年第一学期高二年级期中考试",
    "第Ⅰ卷（选择题）和第Ⅱ卷（非选择题）",
    "已知sin α=3/5，且α是第二象限角，求cos α和tan α的值。",
    "氢氧化钠溶液与稀盐酸反应的化学方程式为NaOH+HCl=NaCl+H2O。",
    "电阻R1=10Ω与R2=20Ω串联接在6V的电源上。",
    "用天平测得物体质量为52.4g，体积为20cm³。",
    "The quick brown fox jumps over the lazy dog.",
    "iPhone 15 Pro Max售价9999元",
    "Windows10系统下安装Python3.11和pip",
    "请访问https://example.com/path?q=1&r=2获取更多信息",
    "邮箱：teacher.wang@school.edu.cn",
    "增长了12.5%，同比下降3.%",
    "版本号v1.2.3-beta_rc1",
    "C#和c++都是编程语言，AT&T是一家公司。",
    "T恤衫、A股、B超、CD机",
    "a+b=c，x-y=z，m*n，p/q",
    "100%的学生通过了考试",
    "3.1415926是圆周率的近似值",
    "1.5.6.7版本",
    "abc.12%x",
    "a.b.c",
    "__init__.py",
    "-5℃到+10℃",
    "#标签# &符号& %百分号%",
    "GPT-4o和Claude都能解答数学题",
    "第3题第(2)问",
    "王小明和李华是同班同学",
    "欧阳子涵同学的成绩是98.5分",
    "诸葛亮草船借箭的故事家喻户晓",
    "张伟、王芳、李娜、刘洋、陈静",
    "司马光砸缸救出了小伙伴",
    "韩梅梅和李雷在英语课上对话",
    "郭靖黄蓉杨过小龙女",
    "蔡徐坤唱跳rap篮球",
    "习题讲评：学生甲认为该反应是放热反应，学生乙认为是吸热反应。",
    "他说：“我明天再来。”",
    "‘单引号’与「直角引号」和『双直角引号』",
    "……——～·！？；：、",
    "【例1】【变式训练】【答案】【解析】",
    "①②③④⑤⑥⑦⑧⑨⑩",
    "ⅠⅡⅢⅣⅤ",
    "ａｂｃＡＢＣ１２３（全角字符）",
    "日本語の文章とカタカナ",
    "한국어 문장입니다",
    "café naïve résumé",
    "e\u0301 combining",
    "表情😀和符号✓✗★☆",
    "扩展字符㐀㐁㐂和𠀀𠀁𠀂",
    "\u9fd5\u9fd6\u4e00\u4dff",
    "零宽\u200b空格\ufeff标记",
    "",
    " ",
    "  ",
    "\t",
    "\n",
    "\r\n",
    "\r",
    "\n\r",
    "a\r\nb",
    "第一行\r\n第二行\n第三行\r第四行",
    "前后有空格  中间也有  ",
    "全角\u3000空格",
    "标签一\x1f标签二\x1f标签三",
    "不换行\u00a0空格",
    "\u2028行分隔\u2029段分隔",
    "\x00\x01\x7f控制字符",
    "tab\tseparated\tvalues",
    "数学 物理 化学 生物",
    "ch01/sec02 第一章 第二节",
    "\\frac{1}{2}+\\sqrt{3}",
    "$x^2+y^2=r^2$是圆的方程",
    "\\begin{choices}\\item A\\item B\\end{choices}",
    "META{id: q-2024-001, subject: 数学}",
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
    "啊啊啊啊啊啊啊啊啊啊啊啊啊啊啊",
    "的的的的的的",
    "一一一一一一一一",
    "鑫鑫鑫淼淼淼焱焱焱",
    "12345678901234567890",
    "0.5",
    "50%",
    "x",
    "中",
    "中国",
    "中华人民共和国",
    "中华人民共和国宪法",
    "北京大学生前来应聘",
    "乒乓球拍卖完了",
    "他说的确实在理",
    "人要是行，干一行行一行，一行行行行行",
    "发展中国家兔的饲养技术",
    "这块地面积还真不小",
    "今天天气不错，挺风和日丽的",
    "下雨天留客天留我不留",
    "学生会宣传部",
    "化妆和服装",
    "提高人民生活水平",
    "吉林省长春药店",
    "马云说阿里巴巴是一家互联网公司",
    "奥巴马访问中国",
    "特朗普和拜登",
    "张三丰创立太极拳",
    "李白的静夜思：床前明月光，疑是地上霜。",
    "大数据、云计算、人工智能、区块链",
    "新冠肺炎疫情防控",
    "核心素养导向的课堂教学改革",
    "双减政策下的作业设计",
    "课程标准（2022年版）",
    # Routes of exactly equal probability, where the longer word must win.
    "二零零零年毕业的同学",
    "八八八八八",
    "等等等等",
    "煎作孙轶青青青",
    "护专生发油犬马之报",
    "成数元遗山甲山",
    "蒙戈尔尼格莱斯洛博斯",
    "寿穴十之八九天平山",
    "纳旦旦旦化水谷",
]

# Surnames and given-name characters for names the dictionary does not know.
SURNAMES = "王李张刘陈杨黄赵吴周徐孙马朱胡郭何高林罗郑梁谢宋唐许韩冯邓曹彭曾肖田董袁潘于蒋蔡余杜叶程苏魏吕丁任沈姚卢姜崔钟谭陆汪范金石廖贾夏韦付方白邹孟熊秦邱江尹薛闫段雷侯龙史陶黎贺顾毛郝龚邵万钱严覃武戴莫孔向汤"
GIVEN = "子涵梓萱浩宇欣怡一诺雨泽思远佳琪俊杰诗涵宇轩可馨博文语嫣明轩若汐皓然雅静天佑梦瑶铭泽紫琳昊天沐晨依诺奕辰书瑶煜祺芷若嘉懿锦程"
TEMPLATES = [
    "{n}同学在期中考试中取得了第{k}名。",
    "老师让{n}和{m}一起完成实验报告",
    "{n}说：“这道题的答案是{k}。”",
    "请{n}到黑板上写出第{k}题的解题过程",
    "{n}、{m}两人从A地出发，相向而行，{k}小时后相遇。",
    "据{n}介绍，{m}老师任教已有{k}年",
    "{n}{m}{k}",
    "家长{n}反映{m}的作业量过大",
]
LATIN = ["abc", "ABC", "x1", "f(x)", "n+1", "a_b", "3.14", "1e-5", "#1", "50%", "v2.0", "R&D",
         "C++", "-x", "Python", "LaTeX", "OK", "DNA", "ATP", "pH=7", "CO2", "H2SO4", "2x+3y",
         "...", "a.12%", "9.%", "...5", "x.y.z", "___", "%%", "&&", "--", "++"]
PUNCT = ["，", "。", "、", "；", "：", "？", "！", "（", "）", "“", "”", " ", "\t", "\r\n",
         "\n", "\u3000", "\x1f", ",", ".", "(", ")", "/", "=", "*", "^", "'", '"', "·", "—"]
WORDS = ["学生", "老师", "考试", "题目", "答案", "函数", "方程", "几何", "实验", "物理",
         "化学", "生物", "历史", "地理", "语文", "英语", "数学", "选择", "填空", "解答",
         "证明", "计算", "分析", "讨论", "研究", "发现", "北京", "上海", "中国", "世界"]


def rare_han(rng):
    # Characters of the Han block, including many that the HMM has never seen.
    return chr(rng.randint(0x4E00, 0x9FD5))


def generated(rng, common):
    out = []
    for _ in range(60):
        t = rng.choice(TEMPLATES)
        name = lambda: rng.choice(SURNAMES) + "".join(rng.choice(GIVEN) for _ in range(rng.randint(1, 2)))
        out.append(t.format(n=name(), m=name(), k=rng.randint(1, 120)))
    for _ in range(60):
        # Runs of common characters: long stretches of unknown words for the HMM.
        out.append("".join(rng.choice(common) for _ in range(rng.randint(1, 30))))
    for _ in range(40):
        # Rare characters, where every state has the unseen emission and ties decide.
        out.append("".join(rare_han(rng) if rng.random() < 0.7 else rng.choice(common)
                           for _ in range(rng.randint(1, 12))))
    for _ in range(60):
        parts = []
        for _ in range(rng.randint(2, 10)):
            r = rng.random()
            if r < 0.35:
                parts.append(rng.choice(WORDS))
            elif r < 0.6:
                parts.append(rng.choice(LATIN))
            elif r < 0.8:
                parts.append(rng.choice(PUNCT))
            else:
                parts.append("".join(rng.choice(common) for _ in range(rng.randint(1, 4))))
        out.append("".join(parts))
    for _ in range(30):
        # Letters, digits and the joining symbols with no Chinese at all.
        out.append("".join(rng.choice("aZ09.%+#&_-") for _ in range(rng.randint(1, 16))))
    # Long texts: whole paragraphs in one call.
    for _ in range(5):
        out.append("".join(rng.sample(HAND[:40], 12)))
    return out


def escape(text):
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch.isspace() or ord(ch) < 0x20 or ord(ch) == 0x7F or re.match(r"\s", ch):
            out.append("\\u{%x}" % ord(ch))
        else:
            out.append(ch)
    return "".join(out)


def main():
    jieba.setLogLevel(logging.WARNING)
    tk = jieba.Tokenizer()
    # A private cache folder, so no stale jieba.cache of another version is read.
    tk.tmp_dir = tempfile.mkdtemp()
    rng = random.Random(20240601)
    common = "".join(sorted(set("".join(HAND[:60]) + GIVEN + SURNAMES)))
    common = "".join(ch for ch in common if "\u4e00" <= ch <= "\u9fd5")
    cases = HAND + generated(rng, common)
    path = os.path.join(HERE, "segmenter_cases.tsv")
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write("# Generated by make_segmenter_cases.py with jieba %s; do not edit.\n" % jieba.__version__)
        for text in cases:
            cut = tk.lcut(text)
            search = tk.lcut_for_search(text)
            line = escape(text)
            if line.startswith("#"):
                line = "\\u{23}" + line[1:]
            f.write("%s\t%s\t%s\n" % (line, " ".join(map(escape, cut)), " ".join(map(escape, search))))
    print("%d cases written to %s" % (len(cases), path))


if __name__ == "__main__":
    main()
