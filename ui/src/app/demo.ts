// The built-in sample library the interface runs on outside the window shell (the page opened
// in an ordinary browser during development): a few demonstration questions in memory, no
// back end and no shell facility.
export interface DemoQuestion {
  id: string;
  type: string;
  difficulty: number;
  stem: string;
  answer: string;
}

export const DEMO_LIBRARY_PATH = "demo://示例题库";

export const DEMO_QUESTIONS: readonly DemoQuestion[] = [
  { id: "demo-001", type: "单选题", difficulty: 0.3, stem: "函数 $f(x)=x^2-2x$ 的最小值是（　）", answer: "$-1$" },
  { id: "demo-002", type: "填空题", difficulty: 0.5, stem: "已知等差数列 $\\{a_n\\}$ 中 $a_1=2$，$a_3=8$，则公差 $d=$____。", answer: "$3$" },
  { id: "demo-003", type: "判断题", difficulty: 0.2, stem: "两条平行直线被第三条直线所截，同位角相等。", answer: "正确" },
  { id: "demo-004", type: "解答题", difficulty: 0.7, stem: "求证：$\\sqrt{2}$ 是无理数。", answer: "反证法：设 $\\sqrt{2}=p/q$ 为既约分数，推出 $p,q$ 均为偶数，矛盾。" },
];
