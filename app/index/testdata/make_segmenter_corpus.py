#!/usr/bin/python3
"""Writes segmenter_corpus.tsv.zst: exam-question texts with jieba's search-mode cut.

Run with the interpreter that sees Debian's python3-jieba (and with the zstd program):
    /usr/bin/python3 app/index/testdata/make_segmenter_corpus.py [--quoted-from FILE.md ...]

The question bodies are composed from seeded random choices over many subjects (math,
physics, chemistry, biology, history, geography, Chinese, English), with LaTeX formulas,
numbers and units, full-width and half-width punctuation, people and places the dictionary
does not know, long run-on sentences and line breaks. --quoted-from adds, as one line each,
the quoted strings (“…”, 「…」, "…", `…`) that contain Chinese from the given markdown files.

After a header line, each line is: input TAB the tokens of jieba.cut_for_search joined by
single spaces. In both fields a backslash is written "\\\\", a tab "\\t", a line feed "\\n",
a carriage return "\\r" and any other control character "\\u{hex}".
"""

import argparse
import glob
import logging
import os
import random
import re
import subprocess
import tempfile

import jieba

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "segmenter_corpus.tsv.zst")
MIN_GENERATED_CHARS = 130_000

# ---------------------------------------------------------------- people, places, numbers

SURNAMES = list("王李张刘陈杨黄赵吴周徐孙马朱胡郭何高林罗郑梁谢宋唐许韩冯邓曹彭曾肖田董袁潘"
                "于蒋蔡余杜叶程苏魏吕丁任沈姚卢姜崔钟谭陆汪范金石廖贾夏韦付方白邹孟熊秦邱江"
                "尹薛闫段雷侯龙史陶黎贺顾毛郝龚邵万钱严覃武戴莫孔向汤") + [
                    "欧阳", "司马", "诸葛", "上官", "慕容", "东方", "皇甫", "尉迟", "公孙"]
GIVEN = ("子涵梓萱浩宇欣怡一诺雨泽思远佳琪俊杰诗涵宇轩可馨博文语嫣明轩若汐皓然雅静天佑梦瑶"
         "铭泽紫琳昊天沐晨依诺奕辰书瑶煜祺芷若嘉懿锦程晓峰丽娟建国秀英志强桂芳海燕春生")
FOREIGN = ["汤姆", "杰克", "玛丽", "露西", "凯特", "艾米丽", "彼得", "安娜", "迈克尔", "索菲亚",
           "阿尔贝托·费尔南德斯", "伊丽莎白", "约翰逊", "卡尔·马克思", "居里夫人", "牛顿", "爱因斯坦",
           "法拉第", "伽利略", "哥白尼", "达尔文", "孟德尔", "门捷列夫", "阿基米德", "欧几里得"]
CITIES = ["北京", "上海", "天津", "重庆", "杭州", "南京", "苏州", "武汉", "长沙", "成都", "西安",
          "洛阳", "开封", "敦煌", "吐鲁番", "呼和浩特", "乌鲁木齐", "拉萨", "昆明", "桂林", "厦门",
          "青岛", "大连", "哈尔滨", "景德镇", "遵义", "延安", "井冈山", "绍兴", "扬州", "泉州"]
PLACE_HEADS = "柳石桥杨李王张马牛黄白青龙凤金银铜铁古新东西南北上下前后大小高低"
PLACE_TAILS = ["村", "镇", "乡", "县", "庄", "坪", "坝", "沟", "湾", "铺", "集", "屯", "寨", "岭"]
ENGLISH_NAMES = ["Tom", "Jack", "Mary", "Lucy", "Kate", "Bob", "Alice", "Peter", "Linda", "David",
                 "Mr. Smith", "Mrs. Brown", "Li Hua", "Wang Ming", "Zhang Wei"]
ENGLISH_CITIES = ["London", "New York", "Sydney", "Paris", "Beijing", "Shanghai", "Toronto"]


def person(rng):
    r = rng.random()
    if r < 0.1:
        return rng.choice(FOREIGN)
    return rng.choice(SURNAMES) + "".join(rng.choice(GIVEN) for _ in range(rng.randint(1, 2)))


def place(rng):
    r = rng.random()
    if r < 0.45:
        return rng.choice(CITIES)
    head = "".join(rng.choice(PLACE_HEADS) for _ in range(rng.randint(1, 2)))
    if r < 0.7:
        return head + rng.choice(["家", "林", "河", "山"]) + rng.choice(PLACE_TAILS)
    return rng.choice(CITIES) + "市" + head + rng.choice(PLACE_TAILS)


def half_or_full(rng, text):
    """Half-width punctuation, digits or letters turned full-width in some texts."""
    if rng.random() < 0.75:
        return text
    table = {",": "，", ":": "：", ";": "；", "?": "？", "!": "！", "(": "（", ")": "）"}
    if rng.random() < 0.3:
        table.update({str(d): chr(0xFF10 + d) for d in range(10)})
    return "".join(table.get(c, c) for c in text)


def frac(a, b):
    return "\\frac{%d}{%d}" % (a, b)


def signed(k, var="", first=False):
    if k == 0:
        return ""
    sign = "-" if k < 0 else ("" if first else "+")
    mag = abs(k)
    coef = "" if (mag == 1 and var) else str(mag)
    return sign + coef + var


def poly(rng):
    a, b, c = rng.choice([1, 2, 3, -1, -2]), rng.randint(-6, 6), rng.randint(-9, 9)
    return signed(a, "x^2", True) + signed(b, "x") + signed(c)


def blank(rng):
    return rng.choice(["（　　）", "(    )", "（ ）", "______", "\\paren", "____", "\\fillin"])


def qno(rng, k):
    return rng.choice(["%d．" % k, "%d." % k, "%d、" % k, "第%d题 " % k, "【例%d】" % k,
                       "例%d " % k, "（%d）" % k, ""])


def score(rng):
    return rng.choice(["", "", "（本小题满分%d分）" % rng.choice([10, 12, 14, 15]),
                       "(%d分)" % rng.randint(2, 8), "（%d分）" % rng.randint(2, 8)])


def choices(rng, opts):
    letters = "ABCD"
    style = rng.randrange(5)
    if style == 0:
        return "\n".join("%s．%s" % (letters[i], o) for i, o in enumerate(opts))
    if style == 1:
        return "  ".join("%s. %s" % (letters[i], o) for i, o in enumerate(opts))
    if style == 2:
        return "\t".join("%s.%s" % (letters[i], o) for i, o in enumerate(opts))
    if style == 3:
        return "\\begin{choices}\n" + "\n".join(
            ("\\item* " if i == 0 else "\\item ") + o for i, o in enumerate(opts)) + "\n\\end{choices}"
    return " ".join("(%s) %s" % (letters[i], o) for i, o in enumerate(opts))


def answer_block(rng, letter=None):
    analyses = [
        "由题意可知，只需比较各选项的条件即可得出结论。",
        "本题考查基础知识的理解与运用，属于基础题。",
        "根据已知条件列出方程，解得结果后代入检验，符合题意。",
        "先分析题干中的关键信息，再逐项排除错误选项。",
        "略。",
        "利用排除法，A、C两项与材料不符，D项表述绝对化。",
        "注意单位换算：1km=1000m，1h=3600s。",
    ]
    parts = []
    if letter:
        parts.append(rng.choice(["【答案】", "答案：", "答案:", "\\begin{answer}"]) + letter)
    parts.append(rng.choice(["【解析】", "解析：", "【分析】", "【详解】"]) + rng.choice(analyses))
    return "\n".join(parts)


# ---------------------------------------------------------------- mathematics


def math_function(rng):
    k = rng.randint(1, 9)
    a, b = sorted(rng.sample(range(-5, 8), 2))
    stem = rng.choice([
        "已知函数$f(x)=%s$，求$f(x)$在区间$[%d,%d]$上的最大值和最小值。" % (poly(rng), a, b),
        "已知函数$f(x)=x^3-3x^2+%d$，\n（1）求$f(x)$的单调区间；\n（2）若$f(x)$在区间$[-1,m]$上的最大值为%d，求实数m的取值范围。" % (k, k),
        "设函数$f(x)=\\ln x+\\frac{a}{x}$，若曲线$y=f(x)$在点$(1,f(1))$处的切线与直线$y=%dx+1$平行，求a的值。" % k,
        "函数$y=\\sqrt{%d-x}+\\frac{1}{x-%d}$的定义域是%s" % (k + 3, rng.randint(0, 3), blank(rng)),
        "已知$f(x)$是定义在R上的奇函数，当$x>0$时，$f(x)=x^2-%dx$，则$f(-%d)=$%s" % (k, rng.randint(1, 5), blank(rng)),
        "若函数$f(x)=%s$的图像关于直线$x=%d$对称，则实数a的值为%s" % (poly(rng).replace("x^2", "ax^2", 1), a, blank(rng)),
    ])
    return stem


def math_triangle(rng):
    a, b = rng.randint(2, 9), rng.randint(2, 9)
    p, q = rng.randint(1, 4), rng.randint(5, 9)
    return rng.choice([
        "在△ABC中，角A，B，C所对的边分别为a，b，c，已知$a=%d$，$b=\\sqrt{%d}$，$\\cos C=%s$，求c的值及△ABC的面积。" % (a, b + 3, frac(p, q)),
        "如图所示，在△ABC中，∠C=90°，AC=%d，BC=%d，求AB的长。" % (a, b),
        "在Rt△ABC中，∠ACB=90°，CD⊥AB于点D，若AD=%d，BD=%d，则CD=%s" % (a, b, blank(rng)),
        "如图，AB是⊙O的直径，弦CD⊥AB于点E，若CD=%d，OE=%d，则⊙O的半径为%s" % (2 * a, b, blank(rng)),
        "已知$\\sin\\alpha=%s$，且$\\alpha$是第二象限角，求$\\cos\\alpha$和$\\tan\\alpha$的值。" % frac(p, q),
        "如图，在四棱锥P-ABCD中，底面ABCD是边长为%d的正方形，PA⊥平面ABCD，且PA=%d，E为PD的中点。\n（1）求证：PB∥平面AEC；\n（2）求二面角E-AC-D的余弦值。" % (a, b),
    ])


def math_sequence(rng):
    q, s = rng.randint(2, 4), rng.randint(5, 40)
    return rng.choice([
        "已知等比数列$\\{a_n\\}$的公比$q=%d$，且$a_1+a_3=%d$，则$a_5=$%s" % (q, s, blank(rng)),
        "设等差数列$\\{a_n\\}$的前n项和为$S_n$，若$a_3=%d$，$S_5=%d$，求通项公式$a_n$。" % (q + 3, s),
        "已知数列$\\{a_n\\}$满足$a_1=1$，$a_{n+1}=%da_n+1$，\n（1）证明：$\\{a_n+%s\\}$是等比数列；\n（2）求数列$\\{a_n\\}$的前n项和$T_n$。" % (q, frac(1, q - 1) if q > 2 else "1"),
        "观察下列各式：1=1，1+3=4，1+3+5=9，1+3+5+7=16，……，按此规律，第%d个等式为%s" % (s, blank(rng)),
    ])


def math_sets_complex(rng):
    a, b = rng.randint(1, 4), rng.randint(5, 9)
    return rng.choice([
        "设集合$A=\\{x\\mid x^2-%dx+%d<0\\}$，$B=\\{x\\mid 1<x<%d\\}$，则$A\\cap B=$%s\n%s" % (
            a + b, a * b, b, blank(rng), choices(rng, ["$(1,%d)$" % b, "$(%d,%d)$" % (a, b),
                                                      "$\\varnothing$", "R"])),
        "复数$z=\\frac{%d+i}{1-i}$（i为虚数单位）在复平面内对应的点位于%s\n%s" % (
            a, blank(rng), choices(rng, ["第一象限", "第二象限", "第三象限", "第四象限"])),
        "命题“$\\exists x_0\\in\\mathbb{R}$，$x_0^2+%dx_0+%d\\le 0$”的否定是%s" % (a, b, blank(rng)),
        "已知向量$\\vec{a}=(%d,%d)$，$\\vec{b}=(-1,m)$，若$\\vec{a}\\perp\\vec{b}$，则m=%s" % (a, b, blank(rng)),
    ])


def math_applied(rng):
    n = person(rng)
    d, v, t = rng.randint(2, 15), rng.randint(4, 20), rng.randint(10, 50)
    return rng.choice([
        "%s家距离学校%d千米，他每天骑自行车上学，速度是每小时%d千米，如果要在7:%02d前到校，他最晚几点出发？" % (n, d, v, t),
        "小明从家出发，以每小时%d千米的速度步行去学校，用了%d分钟，小明家到学校有多远？" % (rng.randint(3, 6), t),
        "一个不透明的袋子中装有%d个红球和%d个白球，这些球除颜色外都相同，从中随机摸出一个球，摸到红球的概率是%s" % (d, v, blank(rng)),
        "某校高一年级有学生%d人，其中男生%d人，为了解学生的视力情况，用分层抽样的方法抽取一个容量为%d的样本，则应抽取女生多少人？" % (d * 100, d * 45, t),
        "%s买了%d支铅笔，每支%d.%d元，付给售货员%d元，应找回多少元？" % (n, d, rng.randint(0, 3), rng.randint(1, 9), 50),
        "计算：%d×%d＋%d÷%d＝%s" % (d, v, t * 4, 4, blank(rng)),
        "一件商品原价%d元，先提价%d%%，再降价%d%%，现价是多少元？" % (d * 100, v, v),
        "甲、乙两地相距%d千米，%s和%s分别从%s和%s同时出发相向而行，%d小时后相遇，已知%s每小时比%s多走%d千米，求两人的速度。" % (
            d * 10, n, person(rng), place(rng), place(rng), rng.randint(2, 5), n, "对方", rng.randint(1, 4)),
    ])


# ---------------------------------------------------------------- physics


def physics(rng):
    m, v, t = rng.randint(2, 20) * 100, rng.randint(5, 30), rng.randint(2, 12)
    u, r1, r2 = rng.choice([3, 6, 9, 12, 220]), rng.randint(2, 30), rng.randint(2, 30)
    return rng.choice([
        "一辆质量为%dkg的汽车在平直公路上以%dm/s的速度匀速行驶，关闭发动机后经过%ds停下，求汽车受到的阻力大小（g取10N/kg）。" % (m, v, t),
        "如图所示电路中，电源电压为%dV且保持不变，电阻$R_1=%d\\Omega$，$R_2=%d\\Omega$。闭合开关S后，求：\n（1）电流表的示数；\n（2）$R_2$消耗的电功率。" % (u, r1, r2),
        "电阻R1=%dΩ与R2=%dΩ串联接在%dV的电源上，则通过R1的电流为______A，R2两端的电压为______V。" % (r1, r2, u),
        "关于光的折射，下列说法正确的是%s\n%s" % (blank(rng), choices(rng, [
            "光从空气斜射入水中时，折射角小于入射角", "光的传播方向一定发生改变",
            "折射角总是大于入射角", "光从水中斜射入空气中，传播速度变小"])),
        "质量为%dg的水温度从%d℃升高到%d℃，吸收的热量是多少焦耳？[$c_水=4.2\\times10^3$J/(kg·℃)]" % (m, t, t + v),
        "某同学用如图所示的装置探究“影响滑动摩擦力大小的因素”，实验中应用弹簧测力计沿水平方向拉动木块做______运动，根据______原理可知摩擦力等于拉力。",
        "一个物体从高为%dm处由静止自由下落，不计空气阻力，求它落地时的速度和下落所用的时间。（$g=10\\,\\mathrm{m/s^2}$）" % (v * 5),
        "由动能定理$W=\\Delta E_k=\\frac{1}{2}mv_2^2-\\frac{1}{2}mv_1^2$可知，合外力对物体做的功等于物体动能的变化量。",
        "用天平测得物体质量为%d.%dg，体积为%dcm³，则该物体的密度为______g/cm³，合______kg/m³。" % (v, t, r1),
        "在“探究凸透镜成像规律”的实验中，凸透镜的焦距为%dcm，当蜡烛距透镜%dcm时，光屏上得到一个倒立、______的实像，______就是利用这一原理制成的。" % (r1 % 10 + 5, r1 % 10 + 20),
        "2024年%d月%d日，我国在酒泉卫星发射中心用长征二号F遥%d运载火箭成功发射神舟飞船，火箭加速上升过程中，飞船的动能______，机械能______。（均选填“增大”“减小”或“不变”）" % (rng.randint(1, 12), rng.randint(1, 28), rng.randint(10, 20)),
    ])


# ---------------------------------------------------------------- chemistry and biology


def chemistry(rng):
    m, w = rng.randint(2, 30) * 0.5, rng.randint(50, 200)
    p = rng.randint(1, 5)
    return rng.choice([
        "下列物质中，属于纯净物的是%s\n%s" % (blank(rng), choices(rng, ["空气", "海水", "冰水混合物", "石灰石"])),
        "实验室用高锰酸钾制取氧气的化学方程式为$2KMnO_4\\xlongequal{\\triangle}K_2MnO_4+MnO_2+O_2\\uparrow$，收集氧气可用______法，原因是______。",
        "将%sg锌粒放入%dg稀硫酸中，恰好完全反应，生成氢气的质量为多少？（相对原子质量：Zn-65 H-1 S-32 O-16）" % (m, w),
        "常温下，pH=%d的盐酸与pH=%d的NaOH溶液等体积混合后，溶液呈______性。" % (p, 14 - p),
        "工业上炼铁的主要反应为$\\mathrm{Fe_2O_3+3CO\\xlongequal{高温}2Fe+3CO_2}$，该反应中的还原剂是______。",
        "氢氧化钠溶液与稀盐酸反应的化学方程式为NaOH+HCl=NaCl+H2O，该反应属于______反应（填基本反应类型）。",
        "下列离子在溶液中能大量共存的是%s\n%s" % (blank(rng), choices(rng, [
            "H⁺、Na⁺、CO₃²⁻", "K⁺、Ba²⁺、SO₄²⁻", "Na⁺、K⁺、NO₃⁻", "Fe³⁺、OH⁻、Cl⁻"])),
        "乙烯（C₂H₄）能使酸性高锰酸钾溶液褪色，而甲烷（CH₄）不能，这说明乙烯分子中含有______。",
        "某化学兴趣小组的%s同学在实验室发现一瓶敞口放置的NaOH固体，他猜想该固体可能已经变质，变质的原因是______（用化学方程式表示）。" % person(rng),
        "配制%dg溶质质量分数为%d%%的氯化钠溶液，需要氯化钠______g，水______mL。" % (w, p * 5),
    ])


def biology(rng):
    return rng.choice([
        "豌豆的高茎（D）对矮茎（d）为显性，将纯合高茎豌豆与矮茎豌豆杂交得到F₁，F₁自交得到F₂，F₂中高茎与矮茎的比例约为______。",
        "下列关于细胞结构和功能的叙述，错误的是%s\n%s" % (blank(rng), choices(rng, [
            "线粒体是有氧呼吸的主要场所", "核糖体是合成蛋白质的场所",
            "叶绿体存在于所有植物细胞中", "细胞膜具有控制物质进出细胞的功能"])),
        "光合作用的场所是叶绿体，呼吸作用的主要场所是线粒体，二者都与ATP的合成有关。",
        "某草原生态系统中存在食物链：草→兔→狐，若狐的数量大量减少，短时间内兔的数量将______，草的数量将______。",
        "基因型为AaBb的个体自交（两对基因独立遗传），后代中表现型有______种，比例为9:3:3:1。",
        "DNA分子的基本单位是______，它由一分子磷酸、一分子______和一分子含氮碱基组成。",
        "人体血糖浓度升高时，胰岛B细胞分泌的______增加，促进组织细胞摄取、利用和储存葡萄糖。",
        "在“观察洋葱根尖分生区细胞有丝分裂”实验中，解离液由质量分数为15%的盐酸和体积分数为95%的酒精按1:1混合而成。",
    ])


# ---------------------------------------------------------------- history, geography, politics

EVENTS = [
    ("公元前221年", "秦王嬴政完成统一六国的大业，建立了中国历史上第一个统一的多民族的中央集权国家"),
    ("公元前138年", "张骞奉汉武帝之命出使西域，开辟了后来的丝绸之路"),
    ("618年", "李渊建立唐朝，定都长安"),
    ("960年", "赵匡胤发动陈桥兵变，建立北宋"),
    ("1405年", "郑和率领庞大的船队开始七下西洋"),
    ("1840年", "英国发动鸦片战争，中国开始沦为半殖民地半封建社会"),
    ("1898年", "康有为、梁启超等人推动戊戌变法"),
    ("1911年", "武昌起义爆发，辛亥革命推翻了统治中国两千多年的君主专制制度"),
    ("1919年", "五四运动爆发，成为新民主主义革命的开端"),
    ("1949年10月1日", "中华人民共和国成立"),
    ("1978年", "十一届三中全会召开，作出实行改革开放的历史性决策"),
    ("1776年", "北美大陆会议通过《独立宣言》"),
    ("1789年", "法国大革命爆发，巴黎人民攻占巴士底狱"),
    ("18世纪60年代", "英国开始工业革命，瓦特改良了蒸汽机"),
]

QUOTES = [
    "天下之事，分久必合，合久必分",
    "民为贵，社稷次之，君为轻",
    "师夷长技以制夷",
    "中体西用，自强求富",
    "驱除鞑虏，恢复中华，创立民国，平均地权",
    "实践是检验真理的唯一标准",
    "水能载舟，亦能覆舟",
    "海纳百川，有容乃大",
]


def history(rng):
    (y1, e1), (y2, e2) = rng.sample(EVENTS, 2)
    return rng.choice([
        "阅读材料，回答问题。\n材料一：%s，%s。\n材料二：%s，%s。\n（1）根据材料一，指出该事件的历史意义；\n（2）结合所学知识，分析材料二中的事件产生的影响。" % (y1, e1, y2, e2),
        "“%s。”这句话反映的思想主张是%s\n%s" % (rng.choice(QUOTES), blank(rng), choices(rng, [
            "儒家的民本思想", "法家的法治思想", "道家的无为而治", "墨家的兼爱非攻"])),
        "%s，%s。这一事件发生在%s\n%s" % (y1, e1, blank(rng), choices(rng, [
            "先秦时期", "秦汉时期", "隋唐时期", "近代"])),
        "某历史兴趣小组以“%s”为主题开展研究性学习，%s同学搜集到以下资料：%s，%s；%s，%s。请你为该小组拟定一个研究题目，并说明理由。" % (
            rng.choice(["丝绸之路", "中外交流", "近代化探索", "改革与发展"]), person(rng), y1, e1, y2, e2),
    ])


def geography(rng):
    lat, lon = rng.randint(18, 50), rng.randint(75, 130)
    p = place(rng)
    return rng.choice([
        "读“%s气候资料图”，回答下列问题。该地位于%d°N，%d°E附近，夏季高温多雨，冬季寒冷干燥，属于______气候。" % (p, lat, lon),
        "我国最大的淡水湖是%s\n%s" % (blank(rng), choices(rng, ["鄱阳湖", "洞庭湖", "太湖", "青海湖"])),
        "黄土高原水土流失严重，其自然原因是______，人为原因是______。",
        "%s位于%s盆地，当地居民%s说，这里“早穿皮袄午穿纱，围着火炉吃西瓜”，这反映了当地______的气候特点。" % (
            p, rng.choice(["塔里木", "四川", "准噶尔", "柴达木"]), person(rng)),
        "长江三角洲和珠江三角洲是我国经济最发达的地区之一，2023年两地GDP合计约占全国的%d%%。" % rng.randint(20, 35),
        "某地正午太阳高度角为%d°，当地的地方时为12:00时，北京时间为13:%02d，则该地的经度为______。" % (90 - lat, rng.randint(0, 59)),
    ])


def politics(rng):
    return rng.choice([
        "社会主义核心价值观包括：富强、民主、文明、和谐，自由、平等、公正、法治，爱国、敬业、诚信、友善。",
        "我国是工人阶级领导的、以工农联盟为基础的人民民主专政的社会主义国家，人民代表大会制度是我国的根本政治制度。",
        "%s是%s的一名普通村干部，他带领村民发展特色产业，使人均年收入从%d元增加到%d元。这体现了______。" % (
            person(rng), place(rng), rng.randint(2000, 5000), rng.randint(15000, 30000)),
        "青少年要增强法治观念，做到自觉守法、遇事找法、解决问题靠法，依法维护自身的合法权益。",
    ])


# ---------------------------------------------------------------- Chinese

POEMS = [
    ("静夜思", "李白", "床前明月光，疑是地上霜。\n举头望明月，低头思故乡。"),
    ("春晓", "孟浩然", "春眠不觉晓，处处闻啼鸟。\n夜来风雨声，花落知多少。"),
    ("登鹳雀楼", "王之涣", "白日依山尽，黄河入海流。\n欲穷千里目，更上一层楼。"),
    ("望庐山瀑布", "李白", "日照香炉生紫烟，遥看瀑布挂前川。\n飞流直下三千尺，疑是银河落九天。"),
    ("江雪", "柳宗元", "千山鸟飞绝，万径人踪灭。\n孤舟蓑笠翁，独钓寒江雪。"),
    ("悯农", "李绅", "锄禾日当午，汗滴禾下土。\n谁知盘中餐，粒粒皆辛苦。"),
    ("山行", "杜牧", "远上寒山石径斜，白云生处有人家。\n停车坐爱枫林晚，霜叶红于二月花。"),
    ("清明", "杜牧", "清明时节雨纷纷，路上行人欲断魂。\n借问酒家何处有？牧童遥指杏花村。"),
    ("泊船瓜洲", "王安石", "京口瓜洲一水间，钟山只隔数重山。\n春风又绿江南岸，明月何时照我还？"),
    ("枫桥夜泊", "张继", "月落乌啼霜满天，江枫渔火对愁眠。\n姑苏城外寒山寺，夜半钟声到客船。"),
    ("题西林壁", "苏轼", "横看成岭侧成峰，远近高低各不同。\n不识庐山真面目，只缘身在此山中。"),
    ("示儿", "陆游", "死去元知万事空，但悲不见九州同。\n王师北定中原日，家祭无忘告乃翁。"),
    ("早发白帝城", "李白", "朝辞白帝彩云间，千里江陵一日还。\n两岸猿声啼不住，轻舟已过万重山。"),
    ("送元二使安西", "王维", "渭城朝雨浥轻尘，客舍青青柳色新。\n劝君更尽一杯酒，西出阳关无故人。"),
]

CLASSICAL = [
    "晋太元中，武陵人捕鱼为业。缘溪行，忘路之远近。忽逢桃花林，夹岸数百步，中无杂树，芳草鲜美，落英缤纷。渔人甚异之，复前行，欲穷其林。",
    "林尽水源，便得一山，山有小口，仿佛若有光。便舍船，从口入。初极狭，才通人。复行数十步，豁然开朗。土地平旷，屋舍俨然，有良田美池桑竹之属。",
    "庆历四年春，滕子京谪守巴陵郡。越明年，政通人和，百废具兴。乃重修岳阳楼，增其旧制，刻唐贤今人诗赋于其上，属予作文以记之。",
    "子曰：“学而时习之，不亦说乎？有朋自远方来，不亦乐乎？人不知而不愠，不亦君子乎？”",
    "子曰：“温故而知新，可以为师矣。”子曰：“学而不思则罔，思而不学则殆。”",
    "古之学者必有师。师者，所以传道受业解惑也。人非生而知之者，孰能无惑？惑而不从师，其为惑也，终不解矣。",
    "君子曰：学不可以已。青，取之于蓝，而青于蓝；冰，水为之，而寒于水。",
    "水陆草木之花，可爱者甚蕃。晋陶渊明独爱菊。自李唐来，世人甚爱牡丹。予独爱莲之出淤泥而不染，濯清涟而不妖。",
    "山不在高，有仙则名。水不在深，有龙则灵。斯是陋室，惟吾德馨。",
    "环滁皆山也。其西南诸峰，林壑尤美，望之蔚然而深秀者，琅琊也。",
    "先帝创业未半而中道崩殂，今天下三分，益州疲弊，此诚危急存亡之秋也。",
    "自三峡七百里中，两岸连山，略无阙处。重岩叠嶂，隐天蔽日，自非亭午夜分，不见曦月。",
]

SICK_SENTENCES = [
    "通过这次社会实践活动，使我们增长了见识，开阔了视野。",
    "能否保持一颗平常心，是考试取得好成绩的关键。",
    "我们要及时解决并发现学习中存在的问题。",
    "他那崇高的革命品质，经常浮现在我的脑海中。",
    "为了防止这类交通事故不再发生，我们加强了交通安全教育。",
    "学校图书馆新购置了一批图书，大大丰富了同学们的课余生活。",
]

IDIOMS = ["胸有成竹", "画蛇添足", "守株待兔", "亡羊补牢", "杞人忧天", "叶公好龙", "井底之蛙",
          "破釜沉舟", "卧薪尝胆", "纸上谈兵", "望梅止渴", "相得益彰", "炙手可热", "差强人意"]

TOPICS = ["那一刻，我长大了", "我的家乡", "成长路上的一盏灯", "原来我也很了不起", "以梦为马，不负韶华",
          "科技改变生活", "那一次，我读懂了父亲", "走进%s" % "敦煌", "我和我的祖国"]


def chinese(rng):
    title, poet, poem = rng.choice(POEMS)
    line = rng.choice(poem.replace("\n", "").replace("？", "。").split("。")[:-1]).split("，")[0]
    return rng.choice([
        "阅读下面这首诗，完成后面的题目。\n%s\n%s\n%s\n（1）诗中“%s”一句描绘了怎样的画面？\n（2）这首诗表达了诗人怎样的思想感情？" % (
            title, poet, poem, line),
        "阅读下面的文言文，完成%d～%d题。\n%s\n（1）解释文中加点词的意思。\n（2）把文中画线的句子翻译成现代汉语。" % (
            rng.randint(5, 10), rng.randint(11, 15), rng.choice(CLASSICAL)),
        "下列句子中，没有语病的一项是%s\n%s" % (blank(rng), choices(rng, rng.sample(SICK_SENTENCES, 4))),
        "下列加点成语使用恰当的一项是%s\n%s" % (blank(rng), choices(rng, [
            "他做事一向%s，从不拖泥带水。" % i for i in rng.sample(IDIOMS, 4)])),
        "请以“%s”为题，写一篇不少于600字的记叙文。\n要求：①自选角度，确定立意；②不得抄袭，不得套作；③文中不得出现真实的人名、校名、地名。" % rng.choice(TOPICS),
        "默写。\n（1）%s，______。（%s《%s》）\n（2）______，%s。" % (
            poem.split("，")[0], poet, title, re.split("[，？]", poem.split("\n")[1])[1].rstrip("。？")),
        "请用“虽然……但是……”造句，并说说“%s”这个成语的意思。" % rng.choice(IDIOMS),
    ])


CLAUSES = [
    "清晨的阳光透过窗户洒进教室", "同学们早早地来到学校", "操场上传来阵阵欢笑声",
    "老师拿着一摞厚厚的作业本走了进来", "窗外的梧桐树沙沙作响", "远处传来悠扬的钟声",
    "我们沿着蜿蜒的山路向上攀登", "溪水从石缝间潺潺流过", "村口的老槐树已经有三百多年的历史",
    "爷爷总是坐在门前的石凳上", "他一边抽着旱烟一边给我们讲过去的故事", "夕阳把整个村庄染成了金黄色",
    "妈妈在厨房里忙着准备晚饭", "弟弟趴在桌子上认真地写作业", "雨越下越大",
    "街道两旁的路灯一盏接一盏地亮了起来", "我心里默默地下定决心", "一定要把这件事做好",
]


def narrative(rng):
    # A long run-on paragraph with people and places the dictionary does not know.
    who, where = person(rng), place(rng)
    parts = ["那年夏天，%s跟着父母回到了%s" % (who, where)]
    for _ in range(rng.randint(6, 16)):
        r = rng.random()
        if r < 0.7:
            parts.append(rng.choice(CLAUSES))
        elif r < 0.85:
            parts.append("%s笑着对%s说“%s”" % (person(rng), who, rng.choice(QUOTES)))
        else:
            parts.append("从%s到%s要走%d里山路" % (where, place(rng), rng.randint(3, 40)))
    sep = rng.choice(["，", "，", "，", ",", "；"])
    text = sep.join(parts) + "。"
    if rng.random() < 0.5:
        text = "阅读下面的文章，回答问题。\n" + text + "\n（1）文章第一段在全文中有什么作用？\n（2）结合全文，分析“%s”这一人物形象。" % who
    return text


# ---------------------------------------------------------------- English

ENGLISH_CHOICE = [
    ("—Could you tell me ______ the nearest post office is?\n—Go straight and turn left at the second crossing.",
     ["where", "what", "how", "when"]),
    ("—Would you mind opening the window?\n—______. It's too hot in here.", ["Of course not", "Yes, I would", "Never mind", "Not at all, I do"]),
    ("The teacher told us that light ______ faster than sound.", ["travels", "traveled", "has traveled", "would travel"]),
    ("It is the third time that he ______ late for school this week.", ["has been", "was", "is", "had been"]),
    ("______ hard you try, you will succeed in the end.", ["However", "Whatever", "No matter", "Although"]),
    ("I'd like to buy a computer, but I don't know ______ one to choose.", ["which", "what", "whose", "how"]),
]


def english(rng):
    name, city = rng.choice(ENGLISH_NAMES), rng.choice(ENGLISH_CITIES)
    stem, opts = rng.choice(ENGLISH_CHOICE)
    hour = rng.randint(5, 8)
    passage = ("%s lives in %s with %s family. Every morning %s gets up at %d:%02d and goes to school by bus. "
               "The school is about %d kilometers away. %s likes English and math best, and the (1)______ "
               "subject is history. After school, %s often plays basketball with friends for an hour." % (
                   name, city, rng.choice(["his", "her"]), name, hour, rng.randint(0, 59),
                   rng.randint(2, 12), name, name))
    return rng.choice([
        "单项选择。\n%s\n%s" % (stem, choices(rng, opts)),
        "阅读下面短文，从短文后各题所给的A、B、C、D四个选项中，选出可以填入空白处的最佳选项。\n" + passage,
        "根据汉语意思完成句子。\n我们应该保护环境，节约用水。\nWe should ______ ______ the environment and save water.",
        "书面表达（满分25分）\n假定你是李华，你的英国笔友%s来信询问你的暑假计划。请你给他回信，内容包括：\n1. 学习计划；\n2. 旅行安排（如去%s）；\n3. 邀请他来中国。\n注意：词数100左右；可以适当增加细节，以使行文连贯。" % (
            name, rng.choice(CITIES)),
        "用所给单词的适当形式填空：She %s (be) a teacher since 2015, and her students all like her very much." % "______",
        "The Great Wall is one of the greatest wonders in the world. 长城是世界上最伟大的奇迹之一，它东起山海关，西至嘉峪关，全长约%d千米。" % rng.randint(6000, 9000),
    ])


# ---------------------------------------------------------------- composition

HEADERS = [
    "%d—%d学年度第%s学期期末质量检测\n高%s%s试题\n注意事项：\n1．答卷前，考生务必将自己的姓名、考生号等填写在答题卡和试卷指定位置上。\n2．回答选择题时，选出每小题答案后，用铅笔把答题卡上对应题目的答案标号涂黑。",
    "%d-%d学年第%s学期高%s年级期中考试%s试卷（A卷）\n本试卷满分150分，考试时间120分钟。",
    "%d~%d学年度第%s学期\t高%s%s 单元测试\n一、选择题：本题共8小题，每小题5分，共40分。在每小题给出的四个选项中，只有一项是符合题目要求的。",
]

SUBJECTS = [
    ("数学", [math_function, math_triangle, math_sequence, math_sets_complex, math_applied]),
    ("物理", [physics]),
    ("化学", [chemistry]),
    ("生物", [biology]),
    ("历史", [history]),
    ("地理", [geography]),
    ("政治", [politics]),
    ("语文", [chinese, narrative]),
    ("英语", [english]),
]


INSERTS = [
    lambda rng: "%d.%d%%" % (rng.randint(0, 99), rng.randint(0, 9)),
    lambda rng: "%dkm/h" % rng.randint(10, 120),
    lambda rng: "$x_{%d}=%d$" % (rng.randint(1, 9), rng.randint(-9, 9)),
    lambda rng: "$\\sqrt{%d}+\\frac{%d}{%d}$" % (rng.randint(2, 50), rng.randint(1, 9), rng.randint(2, 9)),
    lambda rng: "$\\left|x-%d\\right|\\geqslant %d$" % (rng.randint(1, 9), rng.randint(1, 9)),
    lambda rng: person(rng),
    lambda rng: place(rng),
    lambda rng: rng.choice(["PM2.5", "GDP", "iPad", "Excel", "WiFi", "5G", "AI", "USB-C", "C++", "H2O",
                            "NaCl", "CO₂", "Fe³⁺", "ATP", "DNA", "RNA", "pH", "T恤", "X光", "B超"]),
    lambda rng: rng.choice(ENGLISH_NAMES) + " " + rng.choice(["said", "asked", "went to", "lives in"]),
    lambda rng: "".join(chr(0xFF21 + rng.randrange(26)) for _ in range(rng.randint(1, 3))),
    lambda rng: "%d年%d月%d日" % (rng.randint(1900, 2030), rng.randint(1, 12), rng.randint(1, 31)),
    lambda rng: "第%s章第%s节" % (rng.choice("一二三四五六七八九十"), rng.choice("一二三四五")),
    lambda rng: rng.choice(["①", "②", "③", "④", "Ⅰ", "Ⅱ", "★", "※", "→", "≈", "≤", "±", "😀", "√"]),
    lambda rng: "%d-%d_%s" % (rng.randint(1, 99), rng.randint(1, 99), rng.choice(["a", "rc1", "v2"])),
]


def sentence_bank(rng):
    # Sentences cut out of many generated questions, to be recombined across subjects.
    bank = set()
    for _ in range(600):
        _, makers = rng.choice(SUBJECTS)
        for s in re.split(r"[。；？！\n]", rng.choice(makers)(rng)):
            if len(s) >= 4:
                bank.add(s)
    return sorted(bank) + CLAUSES + QUOTES + [e for _, e in EVENTS]


def mixed_passage(rng, bank):
    parts = []
    for _ in range(rng.randint(3, 12)):
        s = rng.choice(bank)
        if rng.random() < 0.5:
            cut = rng.randint(0, len(s))
            s = s[:cut] + rng.choice(INSERTS)(rng) + s[cut:]
        parts.append(s)
        parts.append(rng.choice(["。", "，", "；", "！", "？", "……", "——", ". ", ", ", "\n", "\n\n",
                                 " ", "\u3000", "\u00a0", "：“", "”", "（", "）", "、"]))
    return "".join(parts)


def run_on(rng, bank):
    # Pasted or recognised text without punctuation: long dictionary runs and long unknown
    # stretches in one block.
    parts = []
    for _ in range(rng.randint(3, 9)):
        s = re.sub(r"[^\u4e00-\u9fd5A-Za-z0-9]", "", rng.choice(bank))
        parts.append(s)
        if rng.random() < 0.3:
            parts.append(person(rng) + place(rng))
    return "".join(parts)


def question(rng, k):
    subject, makers = rng.choice(SUBJECTS)
    body = qno(rng, k) + score(rng) + half_or_full(rng, rng.choice(makers)(rng))
    r = rng.random()
    if r < 0.35:
        body += "\n" + answer_block(rng, rng.choice("ABCD") if "（" in body or "(" in body else None)
    if r > 0.9:
        # Several questions on one page, as pasted from a paper.
        for j in range(rng.randint(1, 3)):
            body += "\n" + qno(rng, k + j + 1) + rng.choice(makers)(rng)
    if rng.random() < 0.06:
        year = rng.randint(2018, 2024)
        body = rng.choice(HEADERS) % (year, year + 1, rng.choice("一二"), rng.choice("一二三"),
                                      subject) + "\n" + body
    if rng.random() < 0.08:
        body = body.replace("\n", "\r\n")
    if rng.random() < 0.05:
        body = "  " + body + "  \n"
    return body


def quoted_strings(paths):
    pattern = re.compile(r'“([^”\n]{2,200})”|「([^」\n]{2,200})」|"([^"\n]{2,200})"|`([^`\n]{2,200})`')
    han = re.compile(r"[\u4e00-\u9fd5]")
    seen = set()
    out = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for m in pattern.finditer(text):
            s = next(g for g in m.groups() if g)
            if han.search(s) and s not in seen:
                seen.add(s)
                out.append(s)
    return out


def escape(text):
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append("\\u{%x}" % ord(ch))
        else:
            out.append(ch)
    return "".join(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quoted-from", nargs="*", default=[], metavar="FILE")
    args = parser.parse_args()
    paths = sorted(p for pat in args.quoted_from for p in glob.glob(pat))

    jieba.setLogLevel(logging.WARNING)
    tk = jieba.Tokenizer()
    # A private cache folder, so no stale jieba.cache of another version is read.
    tk.tmp_dir = tempfile.mkdtemp()
    rng = random.Random(20240917)

    bank = sentence_bank(rng)
    texts = []
    chars = 0
    k = 1
    while chars < MIN_GENERATED_CHARS:
        r = rng.random()
        if r < 0.2:
            q = mixed_passage(rng, bank)
        elif r < 0.25:
            q = run_on(rng, bank)
        else:
            q = question(rng, k)
        k = k + 1 if rng.random() < 0.8 else 1
        texts.append(q)
        chars += len(q)
    generated = len(texts)
    texts += quoted_strings(paths)

    lines = ["# Generated by make_segmenter_corpus.py with jieba %s: %d question texts "
             "(%d characters) and %d quoted strings; input TAB cut_for_search joined by spaces."
             % (jieba.__version__, generated, chars, len(texts) - generated)]
    for text in texts:
        lines.append(escape(text) + "\t" + escape(" ".join(tk.cut_for_search(text))))
    data = ("\n".join(lines) + "\n").encode("utf-8")
    subprocess.run(["zstd", "-q", "-19", "-f", "-o", OUT], input=data, check=True)
    print("%d texts, %d characters, %d bytes written to %s" % (
        len(texts), sum(map(len, texts)), os.path.getsize(OUT), OUT))


if __name__ == "__main__":
    main()
